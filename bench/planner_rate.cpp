// planner_rate.cpp - how fast the path planner plans, and how close its plan comes to the
// lower bound. On the bench machine (80 steps/mm, start 400 and max 8000 steps/s, 500 mm/s^2,
// junction deviation 0.01 mm), at 3000 mm/min:
//
// - PlanProgram/CAPACITY: a program of 100,000 moves (circles of 360 chords, zig-zags, raster
//   passes) from machine mm to committed segments with their step profiles: step points,
//   segments and limits, the look-ahead queue. items_per_second is segments planned a second.
// - PlannedTime/SHAPE: one shape's planned time with the default queue (planned_s), with a
//   queue as long as the path (unlimited_s), and the time-optimal bound (bound_s).
#include "path_bound.h"

#include "job/planner.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

constexpr double kFeed = 3000; // mm/min
constexpr std::size_t kProgramMoves = 100'000;

job::PathLimits BenchLimits() {
  job::PathLimits limits;
  limits.axes.fill({80, 400 / 80.0, 8000 / 80.0, 500});
  return limits;
}

// Adds a move to (x, y) at the bench feed.
void MoveTo(std::vector<job::Motion> &moves, double x, double y) {
  moves.push_back({{x, y, 0}, kFeed, false, static_cast<std::uint32_t>(moves.size() + 1)});
}

void AddCircle(std::vector<job::Motion> &moves, double radius, int chords) {
  for (int chord = 1; chord <= chords; ++chord) {
    const double angle = 2 * std::numbers::pi * chord / chords;
    MoveTo(moves, radius * std::cos(angle), radius * std::sin(angle));
  }
}

// Teeth 1 mm wide and 3 mm high, from (radius, 0).
void AddZigZag(std::vector<job::Motion> &moves, double radius, int teeth) {
  for (int tooth = 1; tooth <= teeth; ++tooth) {
    MoveTo(moves, radius + tooth, tooth % 2 == 0 ? 0 : 3);
  }
}

// Passes of 10 mm along x, 0.5 mm apart, from (radius, 0).
void AddRaster(std::vector<job::Motion> &moves, double radius, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    const double x = radius + (pass % 2 == 0 ? 10 : 0);
    MoveTo(moves, x, pass * 0.5);
    MoveTo(moves, x, pass * 0.5 + 0.5);
  }
}

std::vector<job::Motion> Program() {
  std::vector<job::Motion> moves;
  while (moves.size() < kProgramMoves) {
    AddCircle(moves, 20, 360);
    AddZigZag(moves, 20, 200);
    MoveTo(moves, 20, 0);
    AddRaster(moves, 20, 40);
    MoveTo(moves, 20, 0);
  }
  moves.resize(kProgramMoves);
  return moves;
}

const job::StepPoint kStart = job::StepPointOf({20, 0, 0}, BenchLimits());

void PlanProgram(benchmark::State &state) {
  const job::PathLimits limits = BenchLimits();
  const std::vector<job::Motion> program = Program();
  const auto capacity = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    double seconds = 0;
    const auto run = [&](const job::PlannedSegment &planned) {
      seconds += job::ProfileOf(planned).Duration();
    };
    job::Planner planner(limits, capacity);
    for (const job::Segment &segment : job::PathThrough(kStart, program, limits)) {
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

double PlannedSeconds(const std::vector<job::Segment> &path, std::size_t capacity) {
  double seconds = 0;
  for (const job::PlannedSegment &planned : job::PlanPath(path, BenchLimits(), capacity)) {
    seconds += job::ProfileOf(planned).Duration();
  }
  return seconds;
}

void PlannedTime(benchmark::State &state, void (*add)(std::vector<job::Motion> &, double, int),
                 double radius, int count) {
  std::vector<job::Motion> moves;
  add(moves, radius, count);
  const job::PathLimits limits = BenchLimits();
  const std::vector<job::Segment> path =
      job::PathThrough(job::StepPointOf({radius, 0, 0}, limits), moves, limits);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlannedSeconds(path, job::kDefaultLookAhead));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(path.size()));
  state.counters["planned_s"] = PlannedSeconds(path, job::kDefaultLookAhead);
  state.counters["unlimited_s"] = PlannedSeconds(path, path.size());
  state.counters["bound_s"] = bench::TimeOptimalBound(path, limits).seconds;
}

} // namespace

BENCHMARK(PlanProgram)->Arg(16)->Arg(job::kDefaultLookAhead)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PlannedTime, circle_360_chords_r20, AddCircle, 20.0, 360);
BENCHMARK_CAPTURE(PlannedTime, polygon_720_chords_r10, AddCircle, 10.0, 720);
BENCHMARK_CAPTURE(PlannedTime, zig_zag_200, AddZigZag, 0.0, 200);
BENCHMARK_CAPTURE(PlannedTime, raster_100_passes, AddRaster, 0.0, 100);
BENCHMARK_MAIN();
