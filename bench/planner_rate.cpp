// planner_rate.cpp - how fast the path planner plans, and how close its plan comes to the
// lower bound, on the bench machine:
//
// - PlanProgram/CAPACITY: a program of 100,000 moves (the bench jobs over and over) from machine
//   mm to committed segments with their step profiles: step points, segments and limits, the
//   look-ahead queue. items_per_second is segments planned a second.
// - PlannedTime/JOB: one bench job's planned time with the default queue (planned_s), with a
//   queue as long as the path (unlimited_s), and the time-optimal bound (bound_s).
#include "bench_jobs.h"
#include "bench_machine.h"
#include "path_bound.h"

#include "motion/planner.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kProgramMoves = 100'000;

motion::PathLimits BenchLimits() {
  return motion::PathLimitsOf(bench::BenchMachine());
}

void PlanProgram(benchmark::State &state) {
  const motion::PathLimits limits = BenchLimits();
  const std::vector<gcode::Move> program = bench::RepeatedJobs(kProgramMoves);
  const auto capacity = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    double seconds = 0;
    const auto run = [&](const motion::PlannedSegment &planned) {
      seconds += motion::ProfileOf(planned).Duration();
    };
    motion::Planner planner(limits, capacity);
    for (const motion::Segment &segment : motion::PathThrough({}, program, limits)) {
      if (auto planned = planner.Push(segment)) {
        run(*planned);
      }
    }
    planner.EndPath();
    while (auto planned = planner.Commit()) {
      run(*planned);
    }
    benchmark::DoNotOptimize(seconds);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(program.size()));
}

double PlannedSeconds(const std::vector<motion::Segment> &path, std::size_t capacity) {
  double seconds = 0;
  for (const motion::PlannedSegment &planned : motion::PlanPath(path, BenchLimits(), capacity)) {
    seconds += motion::ProfileOf(planned).Duration();
  }
  return seconds;
}

void PlannedTime(benchmark::State &state, const std::vector<gcode::Move> &moves) {
  const motion::PathLimits limits = BenchLimits();
  const std::vector<motion::Segment> path = motion::PathThrough({}, moves, limits);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlannedSeconds(path, motion::kDefaultLookAhead));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(path.size()));
  state.counters["planned_s"] = PlannedSeconds(path, motion::kDefaultLookAhead);
  state.counters["unlimited_s"] = PlannedSeconds(path, path.size());
  state.counters["bound_s"] = bench::TimeOptimalBound(path, limits).seconds;
}

} // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("PlanProgram", PlanProgram)
      ->Arg(16)
      ->Arg(motion::kDefaultLookAhead)
      ->Unit(benchmark::kMillisecond);
  for (const bench::BenchJob &benchJob : bench::PathJobs()) {
    benchmark::RegisterBenchmark((std::string("PlannedTime/") + benchJob.name).c_str(), PlannedTime,
                                 benchJob.moves);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
