// path_runner_test.cpp - jobs as continuous paths on the simulated board, judged by the times
// the board took each step at: where the axes end, how fast their step rates change, the speed
// at a corner, and a stop in the middle that brakes along the path.
#include "bench_machine.h"
#include "driver_fixture.h"

#include "job/gcode.h"
#include "job/path_runner.h"
#include "job/segments.h"
#include "lpt/lpt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kdx620::test {
namespace {

constexpr double kStepsPerMm = 80;
constexpr double kJumpSteps = 400;                                        // start_freq
constexpr double kAccelerationSteps = bench::kAcceleration * kStepsPerMm; // steps/s^2

class PathRun : public DriverFixture {
protected:
  static constexpr std::int64_t kTicksPerSecond = 10'000'000; // 0.1 us: rates to a fraction of 1 %

  void SetUp() override {
    platform::installCounter(&fineCounter);
    startUp();
    board->enableLog(1 << 20);
  }

  // Plans and runs `program` as one path from `start` (mm).
  job::RunOutcome run(const std::string &program, const job::Vec3 &start = {}) {
    const job::MachineConfig machine = bench::BenchMachine();
    const auto parsed = job::ParseGcode(program, job::GcodeSettingsFor(machine, start));
    const auto &instructions = std::get<job::Program>(parsed);
    const job::StepPoint from = *job::StepsOf(machine, start);
    plan = std::get<job::JobPlan>(job::PlanJob(instructions, machine, from));
    job::LiveProgress progress;
    return job::RunPlan(plan,
                        job::MotionSettingsOf(machine, false, platform::OutputMode::phaseLatches),
                        from, progress);
  }

  // The rate (steps/s) of each step of `axis` after its first, from the board's time stamps,
  // with the time it was taken at.
  struct Rate {
    double seconds;
    double stepsPerSecond;
  };
  std::vector<Rate> rates(int axis) const {
    std::vector<Rate> rates;
    std::int64_t previous = -1;
    for (const auto &event : board->log()) {
      if (event.kind != platform::SimEvent::Kind::latch || event.axis != axis) {
        continue;
      }
      if (previous >= 0) {
        rates.push_back({static_cast<double>(event.ticks) / kTicksPerSecond,
                         double{kTicksPerSecond} / static_cast<double>(event.ticks - previous)});
      }
      previous = event.ticks;
    }
    return rates;
  }

  // No step rate of `axis` changes faster than the acceleration allows, but for jumps within
  // the start frequency (from rest, to rest).
  void expectAccelerationHeld(int axis) const {
    const auto axisRates = rates(axis);
    for (std::size_t at = 1; at < axisRates.size(); ++at) {
      const double change =
          std::abs(axisRates[at].stepsPerSecond - axisRates[at - 1].stepsPerSecond);
      const double allowed =
          kAccelerationSteps * (axisRates[at].seconds - axisRates[at - 1].seconds) * 1.05 + 2;
      EXPECT_TRUE(change <= allowed || change <= kJumpSteps)
          << "axis " << axis << ", step " << at + 2 << ": " << axisRates[at - 1].stepsPerSecond
          << " -> " << axisRates[at].stepsPerSecond << " steps/s";
    }
  }

  platform::FakeCounter fineCounter{kTicksPerSecond, 1};
  job::JobPlan plan;
};

TEST_F(PathRun, AStraightLineOfManySegmentsAndFeedsEndsExactlyAndAcceleratesWithinItsLimit) {
  const auto outcome = run("G1 F3000 X5\nX10\nF1200 X15\nF6000 X30\nX40\n");
  EXPECT_EQ(outcome.end, job::RunEnd::done);
  EXPECT_EQ(board->position(0), 3200);
  EXPECT_EQ(outcome.position, (job::StepPoint{3200, 0, 0}));
  EXPECT_EQ(board->lostSteps(), 0U);
  expectAccelerationHeld(0);
  const auto xRates = rates(0);
  EXPECT_LE(xRates.front().stepsPerSecond, kJumpSteps * 1.05) << "it starts from rest";
  EXPECT_GT(std::max_element(
                xRates.begin(), xRates.end(),
                [](const Rate &a, const Rate &b) { return a.stepsPerSecond < b.stepsPerSecond; })
                ->stepsPerSecond,
            7500)
      << "F6000 is 100 mm/s, 8000 steps/s: the line runs through at speed";
}

TEST_F(PathRun, ACornerIsTakenAtNoMoreThanItsJunctionSpeed) {
  const auto outcome = run("G1 F3000 X10\nY10\n");
  EXPECT_EQ(outcome.end, job::RunEnd::done);
  EXPECT_EQ(outcome.position, (job::StepPoint{800, 800, 0}));
  const job::PathLimits limits = job::PathLimitsOf(bench::BenchMachine());
  const auto path = job::PathThrough(
      {0, 0, 0},
      std::vector<job::Move>{{{10, 0, 0}, 3000, false, 1}, {{10, 10, 0}, 3000, false, 2}}, limits);
  ASSERT_EQ(path.size(), 2U);
  const double junction = job::JunctionSpeed(path[0], path[1], limits) * kStepsPerMm;
  EXPECT_LE(rates(0).back().stepsPerSecond, junction * 1.05 + 2) << "x into the corner";
  // y takes up its speed at the corner: its first interval runs at no more than its jump.
  EXPECT_LE(rates(1).front().stepsPerSecond, kJumpSteps * 1.05) << "y out of it";
  expectAccelerationHeld(0);
  expectAccelerationHeld(1);
}

TEST_F(PathRun, ACircleOfChordsClosesAndNoAxisRunsPastItsMaximum) {
  const auto outcome = run("G2 X20 Y0 I10 J0 F6000\n", {20, 0, 0});
  EXPECT_EQ(outcome.end, job::RunEnd::done);
  EXPECT_EQ(outcome.position, (job::StepPoint{1600, 0, 0}));
  EXPECT_EQ(board->position(0), 0);
  EXPECT_EQ(board->position(1), 0);
  EXPECT_EQ(board->lostSteps(), 0U);
  EXPECT_EQ(outcome.timing.underruns, 0U);
}

// A stop in the middle of the path brakes along it at the acceleration, and the position said
// is where the board stands. The stop comes at the 2000th step, from the board itself.
TEST_F(PathRun, AStopInTheMiddleBrakesAlongThePath) {
  board->setEventListener([this](const platform::SimEvent &) {
    if (board->latchCount() == 2000) {
      lpt::RequestStop(lpt::StopRequest::rampDown);
    }
  });
  const auto outcome = run("G1 F6000 X100\n");
  board->setEventListener({});
  lpt::ClearStopRequest();
  EXPECT_EQ(outcome.end, job::RunEnd::stopped);
  EXPECT_LT(board->position(0), 8000) << "it stopped before the end";
  EXPECT_EQ(outcome.position[0], board->position(0));
  expectAccelerationHeld(0);
  const auto xRates = rates(0);
  EXPECT_LE(xRates.back().stepsPerSecond, kJumpSteps * 1.05 + 2) << "it braked to a stand";
  // From the fastest step on, the rate only falls.
  const auto fastest =
      std::max_element(xRates.begin(), xRates.end(), [](const Rate &a, const Rate &b) {
        return a.stepsPerSecond < b.stepsPerSecond;
      });
  for (auto at = fastest + 1; at != xRates.end(); ++at) {
    EXPECT_LE(at->stepsPerSecond, (at - 1)->stepsPerSecond * 1.01 + 1);
  }
}

} // namespace
} // namespace kdx620::test
