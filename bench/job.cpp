// job.cpp - a job's figures on the bench machine, as kdx620ctl job runs it:
//
// 1. A generated program of 100,000 lines (the bench jobs over and over) read from a file,
//    planned and timed as a path: the time of each stage, lines a second, and the peak of the
//    heap in use while it is done, per line.
// 2. Each bench job, the drilling and the fine curve on the simulated board as a continuous path
//    and as one vector move per segment, against the time-optimal bound on the exact geometry:
//    planned and measured seconds, whether the axes ended exactly where the program ends.
// 3. The gaps between segments in segment mode, from the board's time stamps: the time from a
//    segment's last step to the next one's first, less the last step's planned period.
// 4. The path worker's step timing: each step event's interval against its planned interval on
//    the path's one schedule; and whether the motion obeys the machine's rule, judged from the
//    board's steps alone: each axis's largest speed change over 10 to 100 ms against its
//    acceleration over that time plus one start-frequency jump.
// 5. The same through the machine controller, once alone and once with another thread reading
//    its status snapshot as fast as it can: the reads must not show in the step timing.
// 6. The feed override: jobs at 50, 100 and 150 % against their plans, and the time a change
//    in the middle of a line takes to show in the speed the board measures.
// 7. Named parameters: programs of 25,000 to 200,000 settings of new global names read as the
//    check reads them, the time growing with their length; the longest checked through the
//    controller, whole and with a stop asked half way.
#include "bench_board.h"
#include "bench_jobs.h"
#include "bench_machine.h"
#include "bench_run.h"
#include "counted_heap.h"
#include "motion_rule.h"
#include "path_bound.h"

#include "gcode/interpreter.h"
#include "machine/controller.h"
#include "motion/job_timer.h"
#include "motion/path_run.h"

#include "lpt/lpt.h"
#include "motion/planner.h"
#include "motion/segments.h"
#include "motion/step_events.h"
#include "platform/sim_backend.h"
#include "platform/thread.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kProgramLines = 100'000;
using bench::EndsExactly;
using bench::kOrigin;
using bench::MotorsOf;
using bench::ParsedOrExit;
using bench::PlannedOrExit;
using bench::PlannedSeconds;
using bench::RulesOf;
using bench::SegmentsOf;
using bench::WorstOf;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double MicrosecondsOf(std::int64_t ticks) {
  return static_cast<double>(ticks) * 1e6 / static_cast<double>(lpt::counterFrequency);
}

// 1. Read, plan and time as a path a program of kProgramLines lines, as kdx620ctl job does.
void ParseAndPlanFigures(const config::MachineConfig &machine) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "kdx620-bench.ngc";
  std::ofstream(file) << bench::GcodeOf(bench::RepeatedJobs(kProgramLines));
  const std::size_t before = bench::HeapInUse();
  bench::ResetHeapPeak();

  auto start = Clock::now();
  std::ifstream input(file);
  const gcode::Program program = ParsedOrExit(input, machine);
  const double parseSeconds = SecondsSince(start);
  start = Clock::now();
  motion::JobPlan plan = PlannedOrExit(program, machine);
  const double planSeconds = SecondsSince(start);
  start = Clock::now();
  const double plannedSeconds = PlannedSeconds(plan, machine, false);
  const double pathSeconds = SecondsSince(start);
  const double peakPerLine = static_cast<double>(bench::HeapPeak() - before) / kProgramLines;
  std::filesystem::remove(file);

  std::printf("| stage | seconds | lines/s |\n|---|---:|---:|\n");
  const auto row = [](const char *stage, double seconds) {
    std::printf("| %s | %.3f | %.0f |\n", stage, seconds, kProgramLines / seconds);
  };
  row("read G-code (from a file)", parseSeconds);
  row("plan steps and soft limits", planSeconds);
  row("plan and time the path", pathSeconds);
  row("all three", parseSeconds + planSeconds + pathSeconds);
  std::printf("\n%zu lines, %u moves, %.0f s of path; peak heap %.1f MB, %.0f bytes a line\n\n",
              kProgramLines, plan.moves, plannedSeconds,
              static_cast<double>(bench::HeapPeak() - before) / 1e6, peakPerLine);
}

// The segments the path worker runs for `plan`, made as its feeder makes them.
gcode::StepPoint DeltaOf(const gcode::StepPoint &from, const gcode::StepPoint &to) {
  return {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
}

std::size_t StepsOf(const gcode::StepPoint &delta) {
  std::size_t steps = 0;
  for (const std::int64_t axisSteps : delta) {
    steps += static_cast<std::size_t>(std::llabs(axisSteps));
  }
  return steps;
}

// What a run on the board measured.
struct Measured {
  double seconds = 0;
  bool exact = false; // the axes stand where the program ends
};

struct JobFigures {
  const char *name = nullptr;
  std::size_t segments = 0;
  double boundSeconds = 0;
  double pathPlanned = 0;
  Measured path;
  double segmentPlanned = 0;
  Measured segment;
  std::vector<double> gapOverheadsUs; // segment mode, sorted
  double largestGapUs = 0;
  std::vector<double> stepErrorsUs; // path mode, sorted
  bench::RuleFigures rule;          // path mode: the largest speed changes, as shares of the rule
  std::size_t misplacedLeftOut = 0; // the misplaced steps near which the rule's speeds are left out
  double shortestInterval = 0; // path mode: any axis's, as a share of its max frequency's period
  motion::PathTiming timing;
};

// Each segment's steps in the board's log: its first and last event, by their count.
struct SegmentEvents {
  std::size_t first = 0;
  std::size_t last = 0;
};

std::vector<SegmentEvents> EventsPerMove(const std::vector<std::size_t> &stepsPerMove) {
  std::vector<SegmentEvents> ranges;
  std::size_t at = 0;
  for (const std::size_t steps : stepsPerMove) {
    if (steps > 0) {
      ranges.push_back({at, at + steps - 1});
      at += steps;
    }
  }
  return ranges;
}

// 3. From segment mode's log: each gap between two segments less the last step's planned
// period, the vector move's own wait after its last step.
void MeasureGaps(const platform::SimBoard &board, const motion::JobPlan &plan,
                 const config::MachineConfig &machine, JobFigures &figures) {
  std::vector<std::size_t> stepsPerMove;
  std::vector<std::int64_t> lastPeriods;
  gcode::StepPoint cursor = kOrigin;
  for (const gcode::Op &op : plan.ops) {
    const auto *move = std::get_if<gcode::Move>(&op);
    if (move == nullptr) {
      continue;
    }
    const gcode::StepPoint delta = DeltaOf(cursor, move->target);
    cursor = move->target;
    stepsPerMove.push_back(StepsOf(delta));
    if (stepsPerMove.back() > 0) {
      const auto vector = motion::VectorMoveFor(machine, delta, move->feedMmPerMin);
      const auto vektorPlan = lptt::PlanOf(vector);
      std::int64_t last = 0;
      lpt::ForEachPlannedStep(vektorPlan, [&](double aktFreq) { last = lpt::StepPeriod(aktFreq); });
      lastPeriods.push_back(last);
    }
  }
  const auto &log = board.log();
  const auto ranges = EventsPerMove(stepsPerMove);
  for (std::size_t move = 1; move < ranges.size() && ranges[move].first < log.size(); ++move) {
    const std::int64_t gap = log[ranges[move].first].ticks - log[ranges[move - 1].last].ticks;
    figures.largestGapUs = std::max(figures.largestGapUs, MicrosecondsOf(gap));
    figures.gapOverheadsUs.push_back(MicrosecondsOf(gap - lastPeriods[move - 1]));
  }
  std::sort(figures.gapOverheadsUs.begin(), figures.gapOverheadsUs.end());
}

// The step events the path worker is to make for `path`, as its feeder plans them: their time
// (seconds from the first segment's start) and the axes they step.
struct PlannedEvent {
  double seconds;
  std::uint8_t axes;
};

std::vector<PlannedEvent> PlannedEvents(const std::vector<motion::Segment> &path,
                                        const motion::PathLimits &limits) {
  std::vector<PlannedEvent> events;
  motion::StepGenerator generator(motion::ScalesOf(limits), kOrigin);
  double origin = 0;
  for (const motion::PlannedSegment &planned : motion::PlanPath(path, limits)) {
    generator.Begin(planned.segment, motion::ProfileOf(planned), origin);
    for (motion::StepGenerator::Next next; generator.Take(next);) {
      events.push_back({next.seconds, next.axes});
    }
    origin = generator.EndSeconds();
  }
  return events;
}

// A path run's step timing from the board's log: each step event's interval against its planned
// interval (sorted), and where the machine misplaced steps, from the event before to each whose
// interval is off by more than kMisplacedSteps of a step of its fastest axis (seconds from the
// log's first event): there the board's steps show the machine, not the motion.
struct StepTiming {
  std::vector<double> errorsUs;
  std::vector<bench::Disturbance> misplaced;
};

// Misplaced by more than this (steps), a step is left out of the rule's figures: each of the
// four positions a speed change is drawn from may be misread by as much, 10 steps/s in a 5 ms
// mean, while the host's usual jitter of a few microseconds stays in.
constexpr double kMisplacedSteps = 0.05;

// The planned step rate (steps/s) of the fastest axis `event` steps, from each axis's step
// before (in `lastSteps`, planned seconds, which move on to the event's).
double PlannedRate(const PlannedEvent &event, std::array<double, 3> &lastSteps) {
  double rate = 0;
  for (std::size_t axis = 0; axis < lastSteps.size(); ++axis) {
    if ((event.axes & (1U << axis)) != 0) {
      rate = std::max(rate, 1 / (event.seconds - lastSteps[axis]));
      lastSteps[axis] = event.seconds;
    }
  }
  return rate;
}

// 4. From path mode's log: each step event's interval from the one before against its planned
// interval, as the step-timing figures count it (the absolute schedule makes up a late step's
// error at the next step, so the errors do not add up). An event that steps several axes latches
// each of them in turn, and counts from its first latch. An interval's error misplaces one of its
// two events, so it is weighed at the faster of their rates.
StepTiming MeasureSteps(const platform::SimBoard &board, const std::vector<motion::Segment> &path,
                        const motion::PathLimits &limits) {
  const auto log = board.log();
  const auto secondsOf = [&](std::int64_t ticks) {
    return MicrosecondsOf(ticks - log.front().ticks) / 1e6;
  };
  StepTiming timing;
  std::size_t entry = 0;
  const PlannedEvent *previous = nullptr;
  std::int64_t previousTicks = 0;
  std::array<double, 3> lastSteps;
  lastSteps.fill(-std::numeric_limits<double>::infinity());
  double previousRate = 0;
  for (const PlannedEvent &event : PlannedEvents(path, limits)) {
    if (entry + static_cast<std::size_t>(std::popcount(event.axes)) > log.size()) {
      break;
    }
    const std::int64_t ticks = log[entry].ticks;
    const double rate = PlannedRate(event, lastSteps);
    if (previous != nullptr) {
      const double measuredUs = MicrosecondsOf(ticks - previousTicks);
      const double plannedUs = (event.seconds - previous->seconds) * 1e6;
      const double errorUs = std::abs(measuredUs - plannedUs);
      timing.errorsUs.push_back(errorUs);
      if (errorUs / 1e6 * std::max(rate, previousRate) > kMisplacedSteps) {
        timing.misplaced.push_back({secondsOf(previousTicks), secondsOf(ticks)});
      }
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if ((event.axes & (1U << axis)) == 0) {
        continue;
      }
      if (log[entry].axis != axis) {
        // A stall planned the rest again from rest: the events from there differ from the
        // plan's, and are not compared.
        std::fprintf(stderr,
                     "job: the run left its plan after %zu steps; the rest is not compared\n",
                     entry);
        std::sort(timing.errorsUs.begin(), timing.errorsUs.end());
        return timing;
      }
      ++entry;
    }
    previous = &event;
    previousTicks = ticks;
    previousRate = rate;
  }
  std::sort(timing.errorsUs.begin(), timing.errorsUs.end());
  return timing;
}

// The shortest interval between two steps of any axis, as a share of the period of its max
// frequency: below 1, an axis stepped faster than it can.
double ShortestInterval(const bench::StepTrains &trains, const motion::PathLimits &limits) {
  double shortest = std::numeric_limits<double>::infinity();
  for (std::size_t axis = 0; axis < trains.size(); ++axis) {
    const double period = 1 / (limits.axes[axis].maxSpeed * limits.axes[axis].stepsPerMm);
    for (std::size_t at = 1; at < trains[axis].size(); ++at) {
      shortest =
          std::min(shortest, (trains[axis][at].seconds - trains[axis][at - 1].seconds) / period);
    }
  }
  return shortest;
}

// 2. One bench job, planned both ways, run both ways on a fresh board each.
JobFigures RunJob(const bench::BenchJob &benchJob, const config::MachineConfig &machine) {
  const motion::PathLimits limits = motion::PathLimitsOf(machine);
  std::istringstream text(bench::GcodeOf(benchJob.moves));
  const gcode::Program program = ParsedOrExit(text, machine);
  const motion::JobPlan plan = PlannedOrExit(program, machine);
  const std::vector<motion::Segment> path = SegmentsOf(plan, limits);
  std::size_t events = 0;
  gcode::StepPoint cursor = kOrigin;
  for (const motion::Segment &segment : path) {
    events += StepsOf(DeltaOf(cursor, segment.toSteps));
    cursor = segment.toSteps;
  }

  JobFigures figures;
  figures.name = benchJob.name;
  figures.segments = path.size();
  figures.boundSeconds = bench::TimeOptimalBound(path, limits).seconds;
  figures.pathPlanned = PlannedSeconds(plan, machine, false);
  figures.segmentPlanned = PlannedSeconds(plan, machine, true);
  motion::LiveProgress progress;

  auto board = bench::FreshBoard(platform::SimDrive::phase, events);
  const auto motorsBefore = MotorsOf(*board);
  auto start = Clock::now();
  const motion::RunOutcome outcome = motion::RunPlan(
      plan, motion::MotionSettingsOf(machine, false, platform::OutputMode::phaseLatches), kOrigin,
      progress);
  figures.path = {SecondsSince(start), EndsExactly(*board, plan)};
  figures.timing = outcome.timing;
  StepTiming timing = MeasureSteps(*board, path, limits);
  figures.stepErrorsUs = std::move(timing.errorsUs);
  figures.misplacedLeftOut = timing.misplaced.size();
  const bench::StepTrains trains =
      bench::StepTrainsOf(board->log(), static_cast<double>(lpt::counterFrequency), motorsBefore);
  figures.shortestInterval = ShortestInterval(trains, limits);
  figures.rule = bench::WorstSpeedChanges(trains, RulesOf(limits), std::move(timing.misplaced));

  board = bench::FreshBoard(platform::SimDrive::phase, events);
  start = Clock::now();
  motion::RunPlan(plan, motion::MotionSettingsOf(machine, true, platform::OutputMode::phaseLatches),
                  kOrigin, progress);
  figures.segment = {SecondsSince(start), EndsExactly(*board, plan)};
  MeasureGaps(*board, plan, machine, figures);
  return figures;
}

// 5. A bench job through the controller on a fresh board; with `reader`, another thread reads
// the controller's status all the while. The step errors, and the reads a second.
struct StatusReads {
  std::vector<double> stepErrorsUs;
  double readsPerSecond = 0;
};

// A controller opened on the simulated board (made fresh and closed just before, since the
// controller starts it up on its own thread), standing at the origin.
std::unique_ptr<machine::Controller> ControllerAtOrigin(const config::MachineConfig &machine) {
  config::MachineConfig onPort = machine;
  onPort.board.port = "0xdf88";
  auto controller = std::make_unique<machine::Controller>(
      machine::BoardSetup{onPort, commands::StartUpSettings{}, true, [](const std::string &) {}});
  if (!controller->open() || !controller->declarePosition({0, 0, 0})) {
    std::fprintf(stderr, "job: the controller did not open the board\n");
    std::exit(1);
  }
  return controller;
}

StatusReads ThroughController(const bench::BenchJob &benchJob, const config::MachineConfig &machine,
                              bool reader) {
  const motion::PathLimits limits = motion::PathLimitsOf(machine);
  std::istringstream text(bench::GcodeOf(benchJob.moves));
  const std::vector<motion::Segment> path =
      SegmentsOf(PlannedOrExit(ParsedOrExit(text, machine), machine), limits);
  auto board = bench::FreshBoard(platform::SimDrive::phase, 0);
  lpt::LptClose();
  board->enableLog(std::size_t{1} << 20);
  const auto opened = ControllerAtOrigin(machine);
  machine::Controller &controller = *opened;
  StatusReads figures;
  board->clearLog(); // the holding patterns latched at start-up are no steps
  if (!controller.run(bench::GcodeOf(benchJob.moves), {})) {
    std::fprintf(stderr, "job: the controller did not run %s\n", benchJob.name);
    std::exit(1);
  }
  std::atomic<bool> running{true};
  std::uint64_t reads = 0;
  const auto began = Clock::now();
  std::thread status([&] {
    while (reader && running) {
      benchmark::DoNotOptimize(controller.status());
      ++reads;
    }
  });
  for (bool ended = false; !ended;) {
    controller.waitForEvents(std::chrono::milliseconds(100));
    for (const machine::Event &event : controller.takeEvents()) {
      ended = ended || event.kind == machine::Event::Kind::finished;
    }
  }
  running = false;
  status.join();
  figures.readsPerSecond = static_cast<double>(reads) / SecondsSince(began);
  figures.stepErrorsUs = MeasureSteps(*board, path, limits).errorsUs;
  (void)controller.close();
  return figures;
}

void PrintStatusReads(const config::MachineConfig &machine) {
  std::printf("\nThrough the controller, each lead step's interval against its planned interval, "
              "alone and while another thread reads the status:\n\n"
              "| job | median error us, alone | p99 us, alone | median error us, read | p99 us, "
              "read | status reads/s |\n|---|---:|---:|---:|---:|---:|\n");
  for (const bench::BenchJob &benchJob : bench::BenchJobs()) {
    const StatusReads alone = ThroughController(benchJob, machine, false);
    const StatusReads read = ThroughController(benchJob, machine, true);
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.0f |\n", benchJob.name,
                bench::Percentile(alone.stepErrorsUs, 0.5),
                bench::Percentile(alone.stepErrorsUs, 0.99),
                bench::Percentile(read.stepErrorsUs, 0.5),
                bench::Percentile(read.stepErrorsUs, 0.99), read.readsPerSecond);
  }
}

// 6. The feed override: a job run at an override against its plan at that override.
struct OverrideRun {
  double planned = 0;
  double measured = 0;
};

OverrideRun RunAtOverride(const bench::BenchJob &benchJob, const config::MachineConfig &machine,
                          int percent) {
  std::istringstream text(bench::GcodeOf(benchJob.moves));
  const motion::JobPlan plan = PlannedOrExit(ParsedOrExit(text, machine), machine);
  std::atomic<int> feedOverride{percent};
  motion::MotionSettings settings =
      motion::MotionSettingsOf(machine, false, platform::OutputMode::phaseLatches);
  settings.feedOverride = &feedOverride;
  auto board = bench::FreshBoard(platform::SimDrive::phase, 0);
  motion::LiveProgress progress;
  const auto start = Clock::now();
  motion::RunPlan(plan, settings, kOrigin, progress);
  return {PlannedSeconds(plan, machine, false, percent / 100.0), SecondsSince(start)};
}

// The override changed in the middle of a line at cruise, as the board's steps show it: from
// the change to the first step whose interval differs from the cruise's by more than 1 %, and
// to the first at the new speed (within 1 %); and the time the acceleration needs for the change.
struct OverrideChange {
  int from;
  int to;
  double firstMs = 0;
  double settledMs = 0;
  double plannedMs = 0;
};

OverrideChange ChangeOverride(const config::MachineConfig &machine, int from, int to) {
  constexpr double kFeed = 3000;          // mm/min
  constexpr std::uint64_t kAtStep = 4000; // 50 mm on: at cruise
  std::istringstream text("G1 X200 F3000\n");
  const motion::JobPlan plan = PlannedOrExit(ParsedOrExit(text, machine), machine);
  std::atomic<int> feedOverride{from};
  motion::MotionSettings settings =
      motion::MotionSettingsOf(machine, false, platform::OutputMode::phaseLatches);
  settings.feedOverride = &feedOverride;
  auto board = bench::FreshBoard(platform::SimDrive::phase, 20000);
  std::int64_t changedAt = 0;
  board->setEventListener([&](const platform::SimEvent &event) {
    if (board->latchCount() == kAtStep) {
      changedAt = event.ticks;
      feedOverride = to;
    }
  });
  motion::LiveProgress progress;
  motion::RunPlan(plan, settings, kOrigin, progress);
  board->setEventListener({});

  const double stepsPerMm = machine.axes[0].stepsPerMm;
  const double before = kFeed / 60 * from / 100 * stepsPerMm; // steps/s
  const double after = kFeed / 60 * to / 100 * stepsPerMm;
  OverrideChange change{from, to, -1, -1,
                        std::abs(after - before) / stepsPerMm / bench::kAcceleration * 1e3};
  const auto log = board->log();
  for (std::size_t at = 1; at < log.size(); ++at) {
    if (log[at].ticks <= changedAt) {
      continue;
    }
    const double rate = 1e6 / MicrosecondsOf(log[at].ticks - log[at - 1].ticks);
    const double sinceMs = MicrosecondsOf(log[at].ticks - changedAt) / 1e3;
    if (change.firstMs < 0 && std::abs(rate - before) > before * 0.01) {
      change.firstMs = sinceMs;
    }
    if (std::abs(rate - after) <= after * 0.01) {
      change.settledMs = sinceMs;
      break;
    }
  }
  return change;
}

void PrintOverrideFigures(const config::MachineConfig &machine) {
  std::printf("\nA job at a feed override, planned and measured:\n\n"
              "| job | override | planned s | measured s | measured / planned |\n"
              "|---|---:|---:|---:|---:|\n");
  const std::vector<bench::BenchJob> jobs = bench::BenchJobs();
  for (const bench::BenchJob &benchJob : {jobs[0], jobs[3]}) {
    for (const int percent : {50, 100, 150}) {
      const OverrideRun run = RunAtOverride(benchJob, machine, percent);
      std::printf("| %s | %d %% | %.3f | %.3f | %.3f |\n", benchJob.name, percent, run.planned,
                  run.measured, run.measured / run.planned);
    }
  }
  std::printf("\nThe feed override changed at cruise in a line at F3000, as the board's steps "
              "show it:\n\n"
              "| change | first step at another speed, ms | at the new speed, ms | the "
              "acceleration's time, ms |\n|---|---:|---:|---:|\n");
  for (const auto &[from, to] : {std::pair{100, 50}, std::pair{100, 150}, std::pair{150, 10}}) {
    const OverrideChange change = ChangeOverride(machine, from, to);
    std::printf("| %d %% to %d %% | %.2f | %.2f | %.2f |\n", change.from, change.to, change.firstMs,
                change.settledMs, change.plannedMs);
  }
}

// 7. A program of `count` lines, each setting a new global name: #<_p1> = 1, #<_p2> = 2, ...
std::string NamedSettings(std::size_t count) {
  std::string text;
  for (std::size_t n = 1; n <= count; ++n) {
    text += "#<_p" + std::to_string(n) + "> = " + std::to_string(n) + '\n';
  }
  return text;
}

// The check of `program` through a controller at the origin, with a stop asked after `stopAfter`
// seconds unless that is 0: its seconds, and the milliseconds from the stop to its end.
std::pair<double, double> CheckThroughController(const config::MachineConfig &machine,
                                                 const std::string &program, double stopAfter) {
  auto board = bench::FreshBoard(platform::SimDrive::phase, 0);
  lpt::LptClose();
  const auto controller = ControllerAtOrigin(machine);
  Clock::time_point stopped;
  std::thread stopper([&] {
    if (stopAfter > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(stopAfter));
      stopped = Clock::now();
      controller->stop();
    }
  });
  const auto start = Clock::now();
  const auto checked = controller->check(program, {});
  const auto ended = Clock::now();
  stopper.join();
  const auto *error = std::get_if<gcode::GcodeError>(&checked);
  if (stopAfter > 0 ? error == nullptr || error->kind != gcode::ErrorKind::stopped
                    : error != nullptr) {
    std::fprintf(stderr, "job: the check of the named parameters %s\n",
                 stopAfter > 0 ? "did not stop" : "failed");
    std::exit(1);
  }
  (void)controller->close();
  return {std::chrono::duration<double>(ended - start).count(),
          stopAfter > 0 ? std::chrono::duration<double, std::milli>(ended - stopped).count() : 0};
}

// 7. How long programs of named parameters take to read, and their check through the controller,
// whole and stopped.
void PrintNamedParameterFigures(const config::MachineConfig &machine) {
  std::printf("\nPrograms that set a new global named parameter on each line, read as the check "
              "reads them:\n\n| settings | seconds | lines/s |\n|---:|---:|---:|\n");
  std::string program;
  for (const std::size_t count : {25'000U, 50'000U, 100'000U, 200'000U}) {
    program = NamedSettings(count);
    std::istringstream input(program);
    const auto start = Clock::now();
    (void)ParsedOrExit(input, machine);
    const double seconds = SecondsSince(start);
    std::printf("| %zu | %.3f | %.0f |\n", count, seconds, static_cast<double>(count) / seconds);
  }
  const double whole = CheckThroughController(machine, program, 0).first;
  const double stopAfter = whole / 2;
  const double stopMs = CheckThroughController(machine, program, stopAfter).second;
  std::printf("\nThrough the controller the check of the 200000 took %.3f s; a stop asked %.3f s "
              "into it ended it %.1f ms later\n",
              whole, stopAfter, stopMs);
}

const char *YesNo(bool yes) {
  return yes ? "yes" : "NO";
}

void PrintRuleTable(const std::vector<JobFigures> &jobs) {
  std::printf(
      "\nPath mode, the largest change of any axis's speed over a span W, as a share of what "
      "the motion rule allows (a W plus one start-frequency jump), from the board's steps: "
      "1 or less obeys it. Speeds are means over %.0f ms; those drawn from a step "
      "misplaced by more than %.2f of a step are left out:\n\n"
      "| job | 10 ms | 20 ms | 50 ms | 100 ms | worst | misplaced steps left out | shortest "
      "interval / max frequency's period |\n"
      "|---|---:|---:|---:|---:|---|---:|---:|\n",
      bench::kSpeedStretch * 1e3, kMisplacedSteps);
  for (const JobFigures &f : jobs) {
    std::printf("| %s | %.3f | %.3f | %.3f | %.3f | %s | %zu | %.3f |\n", f.name, f.rule[0].ratio,
                f.rule[1].ratio, f.rule[2].ratio, f.rule[3].ratio, WorstOf(f.rule).c_str(),
                f.misplacedLeftOut, f.shortestInterval);
  }
}

void PrintRunTables(const std::vector<JobFigures> &jobs) {
  std::printf("| job | segments | bound s | path planned s | path measured s | path / bound | "
              "segment planned s | segment measured s | segment / path | exact end |\n"
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (const JobFigures &f : jobs) {
    std::printf("| %s | %zu | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %s, %s |\n", f.name,
                f.segments, f.boundSeconds, f.pathPlanned, f.path.seconds,
                f.path.seconds / f.boundSeconds, f.segmentPlanned, f.segment.seconds,
                f.segment.seconds / f.path.seconds, YesNo(f.path.exact), YesNo(f.segment.exact));
  }
  std::printf("\nSegment mode, gap between segments beyond the last step's planned period:\n\n"
              "| job | gaps | median us | p99 us | max us | largest whole gap us |\n"
              "|---|---:|---:|---:|---:|---:|\n");
  for (const JobFigures &f : jobs) {
    const auto &gaps = f.gapOverheadsUs;
    std::printf("| %s | %zu | %.1f | %.1f | %.1f | %.0f |\n", f.name, gaps.size(),
                bench::Percentile(gaps, 0.5), bench::Percentile(gaps, 0.99),
                gaps.empty() ? 0 : gaps.back(), f.largestGapUs);
  }
  std::printf("\nPath mode, each step event's interval against its planned interval:\n\n"
              "| job | intervals | median error us | p99 us | max us | late > 10 us | "
              "stalls | underruns |\n"
              "|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const JobFigures &f : jobs) {
    const auto &errors = f.stepErrorsUs;
    std::printf("| %s | %zu | %.2f | %.2f | %.1f | %llu | %llu | %llu |\n", f.name, errors.size(),
                bench::Percentile(errors, 0.5), bench::Percentile(errors, 0.99),
                errors.empty() ? 0 : errors.back(),
                static_cast<unsigned long long>(f.timing.lateSteps),
                static_cast<unsigned long long>(f.timing.stalls),
                static_cast<unsigned long long>(f.timing.underruns));
  }
  PrintRuleTable(jobs);
}

} // namespace

int main() {
  const config::MachineConfig machine = bench::BenchMachine();
  std::printf("machine: %s\n\n", bench::MachineDescription().c_str());
  const char *stateFolder = "/tmp/kdx620-bench-state"; // what the controllers keep
  ::setenv("KDX620_STATE_DIR", stateFolder, 1);
  ParseAndPlanFigures(machine);

  platform::allowRealTime(true);
  std::vector<JobFigures> jobs;
  for (const bench::BenchJob &benchJob : bench::PathJobs()) {
    jobs.push_back(RunJob(benchJob, machine));
  }
  PrintRunTables(jobs);
  PrintOverrideFigures(machine);
  PrintStatusReads(machine);
  PrintNamedParameterFigures(machine);
  const platform::RealTimeState realTime = platform::realTimeState();
  std::printf("\nFIFO %s%s%s\n", realTime.granted ? "granted" : "refused",
              realTime.note.empty() ? "" : ": ", realTime.note.c_str());
  platform::installPortBackend(nullptr);
  std::filesystem::remove_all(stateFolder);
  return 0;
}
