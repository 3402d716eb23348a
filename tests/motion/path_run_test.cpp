// path_run_test.cpp - jobs as continuous paths on the simulated board, judged by the times
// the board took each step at: where the axes end, how fast their step rates change, the speed
// at a corner, and a stop in the middle that brakes along the path.
#include "bench_machine.h"
#include "driver_fixture.h"

#include "gcode/interpreter.h"
#include "lpt/lpt.h"
#include "motion/path_run.h"
#include "motion/segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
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

  // Plans `program` from `start` (mm).
  void planJob(const std::string &program, const gcode::Vec3 &start = {}) {
    const auto parsed = gcode::ParseGcode(program, config::GcodeSettingsFor(machine, start));
    from = *motion::StepsOf(machine, start);
    plan =
        std::get<motion::JobPlan>(motion::PlanJob(std::get<gcode::Program>(parsed), machine, from));
  }
  motion::MotionSettings settings() const {
    motion::MotionSettings motion =
        motion::MotionSettingsOf(machine, false, platform::OutputMode::phaseLatches);
    motion.feedOverride = &feedOverride;
    motion.rapidOverride = &rapidOverride;
    return motion;
  }
  // Plans and runs `program` as one path from `start` (mm).
  motion::RunOutcome run(const std::string &program, const gcode::Vec3 &start = {}) {
    planJob(program, start);
    return motion::RunPlan(plan, settings(), from, progress);
  }
  // Runs `program` from where x stands on a fresh log, `action` called on the board's thread as
  // it latches the 2000th step from here.
  motion::RunOutcome runActingAtStep2000(const char *program, std::function<void()> action) {
    board->clearLog();
    atStep(board->latchCount() + 2000, std::move(action));
    const auto outcome =
        run(program, {static_cast<double>(board->position(0)) / kStepsPerMm, 0, 0});
    board->setEventListener({});
    return outcome;
  }
  // Calls `action` once, on the board's thread, as it latches its `count`-th step.
  void atStep(std::uint64_t count, std::function<void()> action) {
    board->setEventListener([this, count, action = std::move(action)](const platform::SimEvent &) {
      if (board->latchCount() == count) {
        action();
      }
    });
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

  // The highest rate the first interval from rest (or the last into rest) may run at: the jump,
  // and what the acceleration adds over the step and a half the motion takes to get there (the
  // first step falls where the axis crosses the middle between two steps).
  static double FromRest(double rate) {
    return (kJumpSteps + kAccelerationSteps * 1.5 / rate) * 1.05;
  }

  // No step rate of `axis` changes faster than the acceleration allows, but for jumps within
  // the start frequency (from rest, to rest).
  void expectAccelerationHeld(int axis, double fromSeconds = 0) const {
    const auto axisRates = rates(axis);
    for (std::size_t at = 1; at < axisRates.size(); ++at) {
      if (axisRates[at - 1].seconds < fromSeconds) {
        continue;
      }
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
  const config::MachineConfig machine = bench::BenchMachine();
  motion::JobPlan plan;
  gcode::StepPoint from{};
  motion::LiveProgress progress;
  std::atomic<int> feedOverride{100};
  std::atomic<int> rapidOverride{100};
};

TEST_F(PathRun, AStraightLineOfManySegmentsAndFeedsEndsExactlyAndAcceleratesWithinItsLimit) {
  const auto outcome = run("G1 F3000 X5\nX10\nF1200 X15\nF6000 X30\nX40\n");
  EXPECT_EQ(outcome.end, motion::RunEnd::done);
  EXPECT_EQ(board->position(0), 3200);
  EXPECT_EQ(outcome.position, (gcode::StepPoint{3200, 0, 0}));
  EXPECT_EQ(board->lostSteps(), 0U);
  expectAccelerationHeld(0);
  const auto xRates = rates(0);
  EXPECT_LE(xRates.front().stepsPerSecond, FromRest(xRates.front().stepsPerSecond))
      << "it starts from rest";
  EXPECT_GT(std::max_element(
                xRates.begin(), xRates.end(),
                [](const Rate &a, const Rate &b) { return a.stepsPerSecond < b.stepsPerSecond; })
                ->stepsPerSecond,
            7500)
      << "F6000 is 100 mm/s, 8000 steps/s: the line runs through at speed";
}

TEST_F(PathRun, ACornerIsTakenAtNoMoreThanItsJunctionSpeed) {
  const auto outcome = run("G1 F3000 X10\nY10\n");
  EXPECT_EQ(outcome.end, motion::RunEnd::done);
  EXPECT_EQ(outcome.position, (gcode::StepPoint{800, 800, 0}));
  const motion::PathLimits limits = motion::PathLimitsOf(bench::BenchMachine());
  const auto path = motion::PathThrough(
      {0, 0, 0},
      std::vector<gcode::Move>{{{10, 0, 0}, 3000, false, 1}, {{10, 10, 0}, 3000, false, 2}},
      limits);
  ASSERT_EQ(path.size(), 2U);
  const double junction = motion::JunctionSpeed(path[0], path[1], limits) * kStepsPerMm;
  const double xLast = rates(0).back().stepsPerSecond;
  EXPECT_LE(xLast, (junction + kAccelerationSteps * 1.5 / xLast) * 1.05) << "x into the corner";
  // y takes up its speed at the corner: its first interval runs as a start from rest does.
  EXPECT_LE(rates(1).front().stepsPerSecond, FromRest(rates(1).front().stepsPerSecond))
      << "y out of it";
  expectAccelerationHeld(0);
  expectAccelerationHeld(1);
}

// F9000 is 150 mm/s, but a circle of 10 mm radius is taken no faster than its centripetal
// acceleration allows: sqrt(500 mm/s^2 x 10 mm) = 70.7 mm/s, 5657 steps/s, however short its
// chords. A step may come a latched write late after another axis's step just before it, so
// rates are taken over ten steps.
TEST_F(PathRun, ACircleOfChordsClosesWithinItsCentripetalAcceleration) {
  const auto outcome = run("G2 X20 Y0 I10 J0 F9000\n", {20, 0, 0});
  EXPECT_EQ(outcome.end, motion::RunEnd::done);
  EXPECT_EQ(outcome.position, (gcode::StepPoint{1600, 0, 0}));
  EXPECT_EQ(board->position(0), 0);
  EXPECT_EQ(board->position(1), 0);
  EXPECT_EQ(board->lostSteps(), 0U);
  const double centripetal = std::sqrt(bench::kAcceleration * 10) * kStepsPerMm;
  for (const int axis : {0, 1}) {
    const auto axisRates = rates(axis);
    double fastest = 0;
    for (std::size_t at = 10; at < axisRates.size(); ++at) {
      const double rate = 10 / (axisRates[at].seconds - axisRates[at - 10].seconds);
      ASSERT_LE(rate, centripetal * 1.03) << "axis " << axis << " at " << axisRates[at].seconds;
      fastest = std::max(fastest, rate);
    }
    EXPECT_GT(fastest, centripetal * 0.9) << "axis " << axis << " runs near it where it leads";
  }
}

// A stop in the middle of the path brakes along it at the acceleration, and the position said
// is where the board stands. The stop comes at the 2000th step, from the board itself.
TEST_F(PathRun, AStopInTheMiddleBrakesAlongThePath) {
  atStep(2000, [] { lpt::RequestStop(lpt::StopRequest::rampDown); });
  const auto outcome = run("G1 F6000 X100\n");
  board->setEventListener({});
  lpt::ClearStopRequest();
  EXPECT_EQ(outcome.end, motion::RunEnd::stopped);
  EXPECT_LT(board->position(0), 8000) << "it stopped before the end";
  EXPECT_EQ(outcome.position[0], board->position(0));
  expectAccelerationHeld(0);
  const auto xRates = rates(0);
  EXPECT_LE(xRates.back().stepsPerSecond, FromRest(xRates.back().stepsPerSecond))
      << "it braked to a stand";
  // From the fastest step on, the rate only falls.
  const auto fastest =
      std::max_element(xRates.begin(), xRates.end(), [](const Rate &a, const Rate &b) {
        return a.stepsPerSecond < b.stepsPerSecond;
      });
  for (auto at = fastest + 1; at != xRates.end(); ++at) {
    EXPECT_LE(at->stepsPerSecond, (at - 1)->stepsPerSecond * 1.01 + 1);
  }
}

// The reference input is looked at each step of the lead axis: a switch that a minor axis runs
// onto ends the path before that axis steps again, and the position said is the board's.
TEST_F(PathRun, TheReferenceInputEndsThePathBeforeTheAxisOnItStepsAgain) {
  board->setSwitchPosition(1, -200); // y at -200 steps and below
  lpt::SetStopOnInput(1);
  const auto outcome = run("G1 X20 Y-10 F3000\n");
  lpt::SetStopOnInput(0);
  EXPECT_EQ(outcome.end, motion::RunEnd::inputStopped);
  EXPECT_EQ(board->position(1), -200);
  EXPECT_NEAR(static_cast<double>(board->position(0)), 400, 1) << "x leads, twice as far";
  EXPECT_EQ(outcome.position, (gcode::StepPoint{board->position(0), -200, 0}));
}

// The slowest of `rates` from `seconds` of the run on.
auto SlowestFrom(const auto &rates, double seconds) {
  const auto from = std::find_if(rates.begin(), rates.end(),
                                 [seconds](const auto &rate) { return rate.seconds >= seconds; });
  return std::min_element(from, rates.end(), [](const auto &a, const auto &b) {
    return a.stepsPerSecond < b.stepsPerSecond;
  });
}

// The rate of the steps of `rates` from `from` to `to` seconds of the run, as their mean.
double MeanRate(const auto &rates, double from, double to) {
  double sum = 0;
  int count = 0;
  for (const auto &rate : rates) {
    if (rate.seconds >= from && rate.seconds <= to) {
      sum += rate.stepsPerSecond;
      ++count;
    }
  }
  return count == 0 ? 0 : sum / count;
}

// An override set in the middle of a line (at its 2000th step, from the board) changes the speed
// at the acceleration to the overridden feed, and the line still ends exactly.
TEST_F(PathRun, AFeedOverrideChangesTheSpeedAtTheAccelerationToTheOverriddenFeed) {
  const struct {
    const char *program;
    int percent;
    double before; // steps/s
    double after;
  } cases[] = {
      {"G91 G1 F6000 X100\n", 50, 8000, 4000},
      {"G91 G1 F3000 X100\n", 150, 4000, 6000},
      {"G91 G1 F1200 X100\n", 200, 1600, 3200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program + std::to_string(c.percent));
    feedOverride = 100;
    const auto outcome = runActingAtStep2000(c.program, [this, &c] { feedOverride = c.percent; });
    EXPECT_EQ(outcome.end, motion::RunEnd::done);
    EXPECT_EQ(outcome.position[0], board->position(0));
    EXPECT_EQ(board->position(0) % 8000, 0) << "100 mm to the step";
    expectAccelerationHeld(0);
    const auto xRates = rates(0);
    ASSERT_GT(xRates.size(), 2000U);
    const double change = xRates[2000 - 2].seconds;
    const double end = xRates.back().seconds;
    EXPECT_NEAR(MeanRate(xRates, change - 0.05, change), c.before, c.before * 0.02);
    // Well after the change and well before the line brakes to its end.
    EXPECT_NEAR(MeanRate(xRates, end - 0.5, end - 0.3), c.after, c.after * 0.02);
  }
}

// A feed hold at an override brakes to a stand, and the run goes on after it to the exact end,
// with the override still applied.
TEST_F(PathRun, AHoldAtAnOverrideStandsAndTheRunGoesOnToItsEnd) {
  feedOverride = 150;
  planJob("G1 F3000 X50\n");
  motion::OpsSource source(plan.ops);
  motion::PathRun pathRun(settings(), source, from);
  atStep(1000, [] { lpt::RequestStop(lpt::StopRequest::rampDown); });
  const auto held = pathRun.Run(progress);
  board->setEventListener({});
  lpt::ClearStopRequest();
  EXPECT_EQ(held.end, motion::RunEnd::stopped);
  EXPECT_EQ(held.position[0], board->position(0));
  EXPECT_LT(board->position(0), 4000);
  expectAccelerationHeld(0);
  board->clearLog(); // the counter stands between the runs: no rate spans them
  const auto resumed = pathRun.Run(progress);
  EXPECT_EQ(resumed.end, motion::RunEnd::done);
  EXPECT_EQ(board->position(0), 4000);
  EXPECT_EQ(board->lostSteps(), 0U);
  expectAccelerationHeld(0);
  const auto xRates = rates(0);
  EXPECT_NEAR(MeanRate(xRates, xRates.back().seconds - 0.3, xRates.back().seconds - 0.2), 6000, 120)
      << "75 mm/s: 150 % of F3000";
}

// An axis that stops with its start-frequency jump and starts back the other way at once (a dwell
// of nothing between) stands until the jump has settled, 5 mm/s at 500 mm/s^2: 10 ms, so that
// its speed never changes by two jumps at once.
TEST_F(PathRun, AnAxisThatStopsAndStartsBackStandsUntilItsJumpHasSettled) {
  const auto outcome = run("G1 X2 F600\nG4 P0\nG1 X0\n");
  EXPECT_EQ(outcome.end, motion::RunEnd::done);
  EXPECT_EQ(board->position(0), 0);
  const auto xRates = rates(0);
  const auto turn = SlowestFrom(xRates, 0);
  EXPECT_LE(turn->stepsPerSecond, 1 / 0.010) << "it stood 10 ms at least";
  EXPECT_GT(turn->stepsPerSecond, 1 / 0.013) << "and not much longer";
}

// The worker held up at the 2000th step (by the board's thread moving the counter on): a late
// step is caught up at no more than a few percent above the planned rate and never past the
// axis's max frequency; a stall of 50 ms stands the motor, which then ramps up again from the
// start frequency at the acceleration. Either way the line ends exactly.
TEST_F(PathRun, ALateStepIsCaughtUpGentlyAndAStallRampsUpAgainFromRest) {
  const struct {
    const char *program;
    double lateMs;
    std::uint64_t stalls;
    double cruise; // steps/s
  } cases[] = {
      {"G91 G1 F6000 X100\n", 0.6, 0, 8000},
      {"G91 G1 F3000 X100\n", 0.6, 0, 4000},
      {"G91 G1 F6000 X100\n", 50, 1, 8000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program + std::to_string(c.lateMs));
    const std::int64_t start = board->position(0);
    const auto outcome = runActingAtStep2000(c.program, [this, &c] {
      fineCounter.advance(std::llround(c.lateMs * 1e-3 * kTicksPerSecond));
    });
    EXPECT_EQ(outcome.end, motion::RunEnd::done);
    EXPECT_EQ(board->position(0), start + 8000);
    EXPECT_EQ(board->lostSteps(), 0U);
    EXPECT_EQ(outcome.timing.stalls, c.stalls);
    const auto xRates = rates(0);
    const auto gap = SlowestFrom(xRates, 0.1); // after the start's ramp
    for (const Rate &rate : xRates) {
      ASSERT_LE(rate.stepsPerSecond, 8000 * 1.0001) << "at " << rate.seconds << " s";
      ASSERT_LE(rate.stepsPerSecond, c.cruise * 1.035) << "at " << rate.seconds << " s";
    }
    if (c.stalls > 0) {
      const Rate &first = *(gap + 1);
      EXPECT_LE(first.stepsPerSecond, FromRest(first.stepsPerSecond)) << "from rest";
      expectAccelerationHeld(0, first.seconds);
    }
  }
}

} // namespace
} // namespace kdx620::test
