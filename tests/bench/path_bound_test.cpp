// path_bound_test.cpp - the lower bound the jobs' figures are measured against, on paths whose
// fastest passage is known: a line, a stop at a corner, a reversal, corners rounded on their
// arcs, a path without blending.
// The bench machine throughout: an axis may jump by 5 mm/s and accelerate at 500 mm/s^2;
// junction deviation 0.01 mm; a feed of 50 mm/s.
#include "bench_machine.h"
#include "path_bound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using gcode::Vec3;

constexpr double kFeed = 3000; // mm/min
constexpr double kDegree = std::numbers::pi / 180;

// The point `length` mm from `from` at `degrees` in the XY plane.
Vec3 Toward(const Vec3 &from, double length, double degrees) {
  return {from.x + length * std::cos(degrees * kDegree),
          from.y + length * std::sin(degrees * kDegree), from.z};
}

struct BoundCase {
  std::string name;
  std::vector<Vec3> points; // the path through them from the origin
  bool blend;
  double cornerExit;  // mm/s at the end of the first segment
  double cornerEntry; // and at the start of the second
  double seconds;     // 0: not checked
};

const Vec3 kX100{100, 0, 0};

const std::vector<BoundCase> kCases = {
    // From rest at the jump, 45 mm/s gained and given up at 500 mm/s^2, 100 mm at 50 mm/s between.
    {"a line", {kX100}, true, 5, 5, 2.081},
    // X gives up its 5 mm/s as Y takes up its 5: one jump each.
    {"a square corner: a stop", {kX100, {100, 100, 0}}, true, 5, 5, 2 * 2.081},
    // X's velocity goes from +v to -v: the two jumps add up, so each is half of one.
    {"a reversal: half a jump each way", {kX100, {0, 0, 0}}, true, 2.5, 2.5, 0},
    // The arc 0.01 mm off the corner: R = 0.01 / (1 / cos 5 deg - 1) = 2.618 mm, sqrt(a R).
    {"a 10 degree bend on its arc", {kX100, Toward(kX100, 100, 10)}, true, 36.179, 36.179, 0},
    // Reaching no further than half the 0.2 mm segment: R = 0.1 / tan 5 deg = 1.143 mm.
    {"a bend of a short segment on its arc",
     {kX100, Toward(kX100, 0.2, 10), Toward(Toward(kX100, 0.2, 10), 100, 20)},
     true,
     23.906,
     23.906,
     0},
    {"straight on without blending: a stop", {{50, 0, 0}, kX100}, false, 5, 5, 2 * 1.081},
};

TEST(PathBound, PassesEachPathAsFastAsItsAxesAllow) {
  for (const BoundCase &row : kCases) {
    SCOPED_TRACE(row.name);
    config::MachineConfig machine = bench::BenchMachine();
    machine.motion.blend = row.blend;
    const motion::PathLimits limits = motion::PathLimitsOf(machine);
    std::vector<gcode::Move> moves;
    for (const Vec3 &point : row.points) {
      moves.push_back({point, kFeed, false, 1});
    }
    const bench::PathBound bound =
        bench::TimeOptimalBound(motion::PathThrough({}, moves, limits), limits);
    ASSERT_EQ(bound.entrySpeeds.size(), row.points.size());
    if (row.points.size() > 1) {
      EXPECT_NEAR(bound.exitSpeeds[0], row.cornerExit, 1e-3);
      EXPECT_NEAR(bound.entrySpeeds[1], row.cornerEntry, 1e-3);
    }
    if (row.seconds > 0) {
      EXPECT_NEAR(bound.seconds, row.seconds, 1e-9);
    }
  }
}

} // namespace
