// motion_physics.cpp - whether the motion the path makes is motion the motors can follow, from
// the simulated board's step times on the virtual clock (each step exactly at its planned time):
//
// 1. For the path jobs and a small circle of short chords, at the bench machine's start frequency
//    and at 1 step/s (no jump): the planned time, the bound of the same segments, and the worst
//    change of any axis's speed over 10, 20, 50 and 100 ms as a share of what the rule allows
//    (acceleration x span + one start-frequency jump).
// 2. The drilling with a stall of 50 ms injected half way: it ends exactly, with no step lost,
//    and the motors ramp up again from their start frequency after it.
#include "bench_board.h"
#include "bench_jobs.h"
#include "bench_machine.h"
#include "bench_run.h"
#include "motion_rule.h"
#include "path_bound.h"

#include "lpt/lpt.h"
#include "motion/path_run.h"
#include "platform/counter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kSmallCircleFeed = 3000; // mm/min

struct Run {
  double plannedSeconds = 0;
  double boundSeconds = 0;
  double ranSeconds = 0; // on the virtual clock, from the first step to the last
  bench::RuleFigures rule{};
  double plannedWorst = 0; // the same rule on the plan's own velocities
  bool exact = false;
  std::uint32_t lostSteps = 0;
  std::uint64_t stalls = 0;
  std::vector<double> firstRatesAfterStall; // steps/s of each axis's first interval after it
};

std::vector<bench::BenchJob> Jobs() {
  std::vector<bench::BenchJob> jobs = bench::PathJobs();
  // A circle of 1 mm radius in chords of 0.05 mm: its centripetal acceleration at the feed would
  // be 2500 mm/s^2, five times what the axes have.
  std::vector<gcode::Move> circle = bench::Circle(1, 126);
  for (gcode::Move &move : circle) {
    move.feedMmPerMin = kSmallCircleFeed;
  }
  jobs.push_back({"circle, r 1 mm, 126 chords of 0.05 mm at 3000 mm/min", circle});
  return jobs;
}

// Each axis's velocity along the planned path, every kSampleSeconds.
constexpr double kSampleSeconds = 1e-4;
std::vector<std::array<double, 3>> PlannedVelocities(const std::vector<motion::Segment> &path,
                                                     const motion::PathLimits &limits) {
  std::vector<std::array<double, 3>> velocities;
  double carried = 0; // how far into the next segment the next sample falls
  for (const motion::PlannedSegment &planned : motion::PlanPath(path, limits)) {
    const motion::MotionProfile profile = motion::ProfileOf(planned);
    double t = carried;
    for (; t < profile.Duration(); t += kSampleSeconds) {
      double low = 0;
      double high = planned.segment.lengthMm;
      for (int halving = 0; halving < 60; ++halving) {
        const double middle = (low + high) / 2;
        (profile.TimeAt(middle) < t ? low : high) = middle;
      }
      const double speed = profile.SpeedAt(low);
      const std::array<double, 3> direction = planned.segment.DirectionAt(low);
      velocities.push_back({speed * direction[0], speed * direction[1], speed * direction[2]});
    }
    carried = t - profile.Duration();
  }
  return velocities;
}

// The worst share of the rule over every span, on the plan's own velocities: what the board's
// steps are measured against, where a few steps cannot tell a speed finer than a step a stretch.
double PlannedWorst(const std::vector<motion::Segment> &path, const motion::PathLimits &limits) {
  const auto velocities = PlannedVelocities(path, limits);
  double worst = 0;
  for (const double span : bench::kRuleSpans) {
    const auto apart = static_cast<std::size_t>(std::lround(span / kSampleSeconds));
    for (std::size_t at = 0; at + apart < velocities.size(); ++at) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const motion::AxisLimits &limit = limits.axes[axis];
        const double change = std::abs(velocities[at + apart][axis] - velocities[at][axis]);
        worst = std::max(worst, change / (limit.acceleration * span + limit.jumpSpeed));
      }
    }
  }
  return worst;
}

// Runs `job` on a fresh board on the virtual clock; with a stall of `stallMs` after `stallAfter`
// step events.
Run RunOnBoard(const bench::BenchJob &job, const config::MachineConfig &machine,
               std::uint64_t stallAfter = 0) {
  const motion::PathLimits limits = motion::PathLimitsOf(machine);
  std::istringstream text(bench::GcodeOf(job.moves));
  const motion::JobPlan plan = bench::PlannedOrExit(bench::ParsedOrExit(text, machine), machine);
  Run run;
  run.plannedSeconds = bench::PlannedSeconds(plan, machine, false);
  const std::vector<motion::Segment> path = bench::SegmentsOf(plan, limits);
  run.boundSeconds = bench::TimeOptimalBound(path, limits).seconds;
  run.plannedWorst = PlannedWorst(path, limits);

  static platform::VirtualCounter clock;
  platform::installCounter(&clock);
  platform::SimConfig config;
  if (stallAfter > 0) {
    config.stall = platform::SimStall{stallAfter, 50};
  }
  auto board = bench::FreshBoard(platform::SimDrive::phase, 1U << 22, config);
  const auto motorsBefore = bench::MotorsOf(*board);
  motion::LiveProgress progress;
  const motion::RunOutcome outcome = motion::RunPlan(
      plan, motion::MotionSettingsOf(machine, false, platform::OutputMode::phaseLatches),
      bench::kOrigin, progress);
  const double ticksPerSecond = static_cast<double>(lpt::counterFrequency);
  const auto log = board->log();
  run.ranSeconds =
      log.empty() ? 0 : static_cast<double>(log.back().ticks - log.front().ticks) / ticksPerSecond;
  const bench::StepTrains trains = bench::StepTrainsOf(log, ticksPerSecond, motorsBefore);
  run.exact = bench::EndsExactly(*board, plan);
  run.lostSteps = board->lostSteps();
  run.stalls = outcome.timing.stalls;
  if (stallAfter > 0) {
    // Each axis's first interval after the longest pause between two of its steps.
    for (const auto &train : trains) {
      std::size_t longest = 0;
      for (std::size_t at = 1; at + 1 < train.size(); ++at) {
        if (train[at].seconds - train[at - 1].seconds >
            train[longest + 1].seconds - train[longest].seconds) {
          longest = at - 1;
        }
      }
      if (longest + 2 < train.size()) {
        run.firstRatesAfterStall.push_back(
            1 / (train[longest + 2].seconds - train[longest + 1].seconds));
      }
    }
  } else {
    run.rule = bench::WorstSpeedChanges(trains, bench::RulesOf(limits));
  }
  platform::installPortBackend(nullptr);
  platform::installCounter(nullptr);
  return run;
}

void PrintRuleTable(const config::MachineConfig &machine, std::int32_t startFrequency) {
  config::MachineConfig atStart = machine;
  for (config::AxisConfig &axis : atStart.axes) {
    axis.startFreq = startFrequency;
  }
  std::printf("\nstart frequency %d steps/s:\n\n| job | planned s | bound s | ran s | 10 ms | "
              "20 ms | 50 ms | 100 ms | worst | planned velocities | exact end |\n"
              "|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---|\n",
              startFrequency);
  for (const bench::BenchJob &job : Jobs()) {
    const Run run = RunOnBoard(job, atStart);
    std::printf("| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %s | %.3f | %s |\n",
                job.name, run.plannedSeconds, run.boundSeconds, run.ranSeconds, run.rule[0].ratio,
                run.rule[1].ratio, run.rule[2].ratio, run.rule[3].ratio,
                bench::WorstOf(run.rule).c_str(), run.plannedWorst,
                run.exact && run.lostSteps == 0 ? "yes" : "NO");
  }
}

void PrintStall(const config::MachineConfig &machine) {
  const bench::BenchJob drilling{"drilling", bench::Drilling()};
  const Run run = RunOnBoard(drilling, machine, 100'000);
  std::printf("\ndrilling with a stall of 50 ms at the 100,000th step event: %llu stall, ran "
              "%.3f s (planned %.3f), exact end %s, lost steps %u; first rate after it (steps/s):",
              static_cast<unsigned long long>(run.stalls), run.ranSeconds, run.plannedSeconds,
              run.exact ? "yes" : "NO", run.lostSteps);
  for (const double rate : run.firstRatesAfterStall) {
    std::printf(" %.0f", rate);
  }
  std::printf(" (start frequency %d)\n", machine.axes[0].startFreq);
}

} // namespace

int main() {
  const config::MachineConfig machine = bench::BenchMachine();
  std::printf("machine: %s; virtual clock\n", bench::MachineDescription().c_str());
  for (const std::int32_t startFrequency : {machine.axes[0].startFreq, 1}) {
    PrintRuleTable(machine, startFrequency);
  }
  PrintStall(machine);
  return 0;
}
