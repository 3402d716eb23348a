// job.cpp - a job's figures on the bench machine, as kdx620ctl job runs it:
//
// 1. A generated program of 100,000 lines (the bench jobs over and over) read from a file,
//    planned and timed as a path: the time of each stage, lines a second, and the peak of the
//    heap in use while it is done, per line.
// 2. Each bench job on the simulated board as a continuous path and as one vector move per
//    segment, against the time-optimal bound: planned and measured seconds, whether the axes
//    ended exactly where the program ends.
// 3. The gaps between segments in segment mode, from the board's time stamps: the time from a
//    segment's last step to the next one's first, less the last step's planned period.
// 4. The path worker's step timing: each lead step's interval against its planned interval on
//    the path's one schedule.
// 5. The same through the machine controller, once alone and once with another thread reading
//    its status snapshot as fast as it can: the reads must not show in the step timing.
#include "bench_board.h"
#include "bench_jobs.h"
#include "bench_machine.h"
#include "path_bound.h"

#include "job/gcode.h"
#include "job/path_runner.h"
#include "machine/controller.h"

#include "job/planner.h"
#include "job/segments.h"
#include "lpt/lpt.h"
#include "platform/sim_backend.h"
#include "platform/thread.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The heap in use and its peak, counted by the replaced operator new and delete below.
std::atomic<std::size_t> heapInUse{0};
std::atomic<std::size_t> heapPeak{0};

void *CountedAllocation(std::size_t bytes) {
  void *memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  const std::size_t inUse = heapInUse += malloc_usable_size(memory);
  std::size_t peak = heapPeak.load(std::memory_order_relaxed);
  while (inUse > peak && !heapPeak.compare_exchange_weak(peak, inUse)) {
  }
  return memory;
}

void CountedRelease(void *memory) {
  if (memory != nullptr) {
    heapInUse -= malloc_usable_size(memory);
    std::free(memory);
  }
}

} // namespace

void *operator new(std::size_t bytes) {
  return CountedAllocation(bytes);
}
void *operator new[](std::size_t bytes) {
  return CountedAllocation(bytes);
}
void operator delete(void *memory) noexcept {
  CountedRelease(memory);
}
void operator delete[](void *memory) noexcept {
  CountedRelease(memory);
}
void operator delete(void *memory, std::size_t) noexcept {
  CountedRelease(memory);
}
void operator delete[](void *memory, std::size_t) noexcept {
  CountedRelease(memory);
}

namespace {

constexpr std::size_t kProgramLines = 100'000;
const job::StepPoint kOrigin{0, 0, 0};

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double MicrosecondsOf(std::int64_t ticks) {
  return static_cast<double>(ticks) * 1e6 / static_cast<double>(lpt::counterFrequency);
}

job::Program ParsedOrExit(std::istream &input, const job::MachineConfig &machine) {
  auto parsed = job::ParseGcode(input, job::GcodeSettingsFor(machine, {}));
  if (const auto *error = std::get_if<job::GcodeError>(&parsed)) {
    std::fprintf(stderr, "job: line %u: %s\n", error->line, error->message.c_str());
    std::exit(1);
  }
  return std::get<job::Program>(std::move(parsed));
}

job::JobPlan PlannedOrExit(const job::Program &program, const job::MachineConfig &machine) {
  auto planned = job::PlanJob(program, machine, kOrigin);
  if (const auto *error = std::get_if<job::PlanError>(&planned)) {
    std::fprintf(stderr, "job: line %u: %s\n", error->line, error->message.c_str());
    std::exit(1);
  }
  return std::get<job::JobPlan>(std::move(planned));
}

// The time `plan` takes as a continuous path, or segment by segment.
double PlannedSeconds(const job::JobPlan &plan, const job::MachineConfig &machine,
                      bool segmentBySegment) {
  job::JobTimer timer(
      job::MotionSettingsOf(machine, segmentBySegment, platform::OutputMode::phaseLatches),
      kOrigin);
  for (const job::Op &op : plan.ops) {
    timer.Add(op);
  }
  return timer.Seconds();
}

// 1. Read, plan and time as a path a program of kProgramLines lines, as kdx620ctl job does.
void ParseAndPlanFigures(const job::MachineConfig &machine) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "kdx620-bench.ngc";
  std::ofstream(file) << bench::GcodeOf(bench::RepeatedJobs(kProgramLines));
  const std::size_t before = heapInUse;
  heapPeak = before;

  auto start = Clock::now();
  std::ifstream input(file);
  const job::Program program = ParsedOrExit(input, machine);
  const double parseSeconds = SecondsSince(start);
  start = Clock::now();
  job::JobPlan plan = PlannedOrExit(program, machine);
  const double planSeconds = SecondsSince(start);
  start = Clock::now();
  const double plannedSeconds = PlannedSeconds(plan, machine, false);
  const double pathSeconds = SecondsSince(start);
  const double peakPerLine = static_cast<double>(heapPeak - before) / kProgramLines;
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
              static_cast<double>(heapPeak - before) / 1e6, peakPerLine);
}

// The segments the path worker runs for `plan`, made as its feeder makes them.
std::vector<job::Segment> SegmentsOf(const job::JobPlan &plan, const job::PathLimits &limits) {
  std::vector<job::Segment> path;
  job::StepPoint cursor = kOrigin;
  for (const job::Op &op : plan.ops) {
    if (const auto *move = std::get_if<job::Move>(&op)) {
      if (auto segment =
              job::MakeSegment(cursor, move->target, move->feedMmPerMin, move->line, limits)) {
        path.push_back(*segment);
      }
      cursor = move->target;
    }
  }
  return path;
}

std::size_t StepsOf(const job::StepPoint &delta) {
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
  job::PathTiming timing;
};

bool EndsExactly(const platform::SimBoard &board, const job::JobPlan &plan) {
  for (auto op = plan.ops.rbegin(); op != plan.ops.rend(); ++op) {
    if (const auto *move = std::get_if<job::Move>(&*op)) {
      return board.position(0) == move->target[0] && board.position(1) == move->target[1] &&
             board.position(2) == move->target[2];
    }
  }
  return true;
}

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
void MeasureGaps(const platform::SimBoard &board, const job::JobPlan &plan,
                 const job::MachineConfig &machine, JobFigures &figures) {
  std::vector<std::size_t> stepsPerMove;
  std::vector<std::int64_t> lastPeriods;
  job::StepPoint cursor = kOrigin;
  for (const job::Op &op : plan.ops) {
    const auto *move = std::get_if<job::Move>(&op);
    if (move == nullptr) {
      continue;
    }
    const job::StepPoint delta{move->target[0] - cursor[0], move->target[1] - cursor[1],
                               move->target[2] - cursor[2]};
    cursor = move->target;
    stepsPerMove.push_back(StepsOf(delta));
    if (stepsPerMove.back() > 0) {
      const auto vector = job::VectorMoveFor(machine, delta, move->feedMmPerMin);
      const auto vektorPlan =
          lpt::PlanVektorfahrt(vector.xStep, vector.yStep, vector.zStep, vector.startFreq,
                               vector.arbeitsFreq, vector.rampenLaenge);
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

// 4. From path mode's log: each lead step's interval from the one before against its planned
// interval, as the step-timing figures count it; the absolute schedule makes up a late step's
// error at the next step, so the errors do not add up.
void MeasureStepTimes(const platform::SimBoard &board, const std::vector<job::Segment> &path,
                      const job::PathLimits &limits, JobFigures &figures) {
  const auto &log = board.log();
  std::vector<double> errors;
  double segmentStart = 0;
  double previousPlanned = -1;
  std::int64_t previousMeasured = 0;
  std::size_t event = 0;
  for (const job::PlannedSegment &planned : job::PlanPath(path, limits)) {
    const job::Segment &segment = planned.segment;
    job::StepTimes times(job::ProfileOf(planned));
    double plannedTime = segmentStart;
    const std::size_t end = event + StepsOf(segment.steps);
    for (; event < end && event < log.size(); ++event) {
      if (log[event].axis != segment.leadAxis) {
        continue;
      }
      plannedTime = segmentStart + times.Next();
      if (previousPlanned >= 0) {
        const double measuredUs = MicrosecondsOf(log[event].ticks - previousMeasured);
        errors.push_back(std::abs(measuredUs - (plannedTime - previousPlanned) * 1e6));
      }
      previousPlanned = plannedTime;
      previousMeasured = log[event].ticks;
    }
    segmentStart = plannedTime;
  }
  std::sort(errors.begin(), errors.end());
  figures.stepErrorsUs = std::move(errors);
}

// 2. One bench job, planned both ways, run both ways on a fresh board each.
JobFigures RunJob(const bench::BenchJob &benchJob, const job::MachineConfig &machine) {
  const job::PathLimits limits = job::PathLimitsOf(machine);
  std::istringstream text(bench::GcodeOf(benchJob.moves));
  const job::Program program = ParsedOrExit(text, machine);
  const job::JobPlan plan = PlannedOrExit(program, machine);
  const std::vector<job::Segment> path = SegmentsOf(plan, limits);
  std::size_t events = 0;
  for (const job::Segment &segment : path) {
    events += StepsOf(segment.steps);
  }

  JobFigures figures;
  figures.name = benchJob.name;
  figures.segments = path.size();
  figures.boundSeconds = bench::TimeOptimalBound(path, limits).seconds;
  figures.pathPlanned = PlannedSeconds(plan, machine, false);
  figures.segmentPlanned = PlannedSeconds(plan, machine, true);
  job::LiveProgress progress;

  auto board = bench::FreshBoard(platform::SimDrive::phase, events);
  auto start = Clock::now();
  const job::RunOutcome outcome =
      job::RunPlan(plan, job::MotionSettingsOf(machine, false, platform::OutputMode::phaseLatches),
                   kOrigin, progress);
  figures.path = {SecondsSince(start), EndsExactly(*board, plan)};
  figures.timing = outcome.timing;
  MeasureStepTimes(*board, path, limits, figures);

  board = bench::FreshBoard(platform::SimDrive::phase, events);
  start = Clock::now();
  job::RunPlan(plan, job::MotionSettingsOf(machine, true, platform::OutputMode::phaseLatches),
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

StatusReads ThroughController(const bench::BenchJob &benchJob, const job::MachineConfig &machine,
                              bool reader) {
  const job::PathLimits limits = job::PathLimitsOf(machine);
  std::istringstream text(bench::GcodeOf(benchJob.moves));
  const std::vector<job::Segment> path =
      SegmentsOf(PlannedOrExit(ParsedOrExit(text, machine), machine), limits);
  auto board = bench::FreshBoard(platform::SimDrive::phase, 0);
  lpt::LptClose(); // the controller starts the board up on its own thread
  board->enableLog(std::size_t{1} << 20);
  job::MachineConfig onPort = machine;
  onPort.board.port = "0xdf88";
  machine::Controller controller(
      machine::BoardSetup{onPort, commands::StartUpSettings{}, true, [](const std::string &) {}});
  StatusReads figures;
  if (!controller.open() || !controller.declarePosition({0, 0, 0}) ||
      !controller.run(bench::GcodeOf(benchJob.moves), {})) {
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
  JobFigures measured;
  MeasureStepTimes(*board, path, limits, measured);
  figures.stepErrorsUs = std::move(measured.stepErrorsUs);
  (void)controller.close();
  return figures;
}

void PrintStatusReads(const job::MachineConfig &machine) {
  std::printf("\nThrough the controller, each lead step's interval against its planned interval, "
              "alone and while another thread reads the status:\n\n"
              "| job | median error us, alone | p99 us, alone | median error us, read | p99 us, "
              "read | status reads/s |\n|---|---:|---:|---:|---:|---:|\n");
  const char *folder = "/tmp/kdx620-bench-state";
  ::setenv("KDX620_STATE_DIR", folder, 1);
  for (const bench::BenchJob &benchJob : bench::BenchJobs()) {
    const StatusReads alone = ThroughController(benchJob, machine, false);
    const StatusReads read = ThroughController(benchJob, machine, true);
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.0f |\n", benchJob.name,
                bench::Percentile(alone.stepErrorsUs, 0.5),
                bench::Percentile(alone.stepErrorsUs, 0.99),
                bench::Percentile(read.stepErrorsUs, 0.5),
                bench::Percentile(read.stepErrorsUs, 0.99), read.readsPerSecond);
  }
  std::filesystem::remove_all(folder);
}

const char *YesNo(bool yes) {
  return yes ? "yes" : "NO";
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
  std::printf("\nPath mode, each lead step's interval against its planned interval:\n\n"
              "| job | intervals | median error us | p99 us | max us | late > 10 us | "
              "stalls | underruns |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const JobFigures &f : jobs) {
    const auto &errors = f.stepErrorsUs;
    std::printf("| %s | %zu | %.2f | %.2f | %.1f | %llu | %llu | %llu |\n", f.name, errors.size(),
                bench::Percentile(errors, 0.5), bench::Percentile(errors, 0.99),
                errors.empty() ? 0 : errors.back(),
                static_cast<unsigned long long>(f.timing.lateSteps),
                static_cast<unsigned long long>(f.timing.stalls),
                static_cast<unsigned long long>(f.timing.underruns));
  }
}

} // namespace

int main() {
  const job::MachineConfig machine = bench::BenchMachine();
  std::printf("machine: %s\n\n", bench::MachineDescription().c_str());
  ParseAndPlanFigures(machine);

  platform::allowRealTime(true);
  std::vector<JobFigures> jobs;
  for (const bench::BenchJob &benchJob : bench::BenchJobs()) {
    jobs.push_back(RunJob(benchJob, machine));
  }
  PrintRunTables(jobs);
  PrintStatusReads(machine);
  const platform::RealTimeState realTime = platform::realTimeState();
  std::printf("\nFIFO %s%s%s\n", realTime.granted ? "granted" : "refused",
              realTime.note.empty() ? "" : ": ", realTime.note.c_str());
  platform::installPortBackend(nullptr);
  return 0;
}
