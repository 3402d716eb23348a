// planner_test.cpp - the continuous path on hand-built paths: segments on the exact geometry,
// junction speeds, the look-ahead queue, the speed profile of a planned segment, the step events
// worked out from it, and the ring that hands them to the worker.
// The bench machine throughout: 80 steps/mm, start 400 and max 8000 steps/s on every axis,
// 500 mm/s^2, junction deviation 0.01 mm; so an axis may jump by 5 mm/s and run at 100 mm/s.
#include "bench_machine.h"

#include "lpt/lpt.h"
#include "motion/planner.h"
#include "motion/segments.h"
#include "motion/step_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using gcode::StepPoint;
using gcode::Vec3;
using motion::PathLimits;
using motion::PlannedSegment;
using motion::Segment;

using bench::BenchMachine;
using bench::kAcceleration;

constexpr double kFeed = 3000;  // mm/min: 50 mm/s
constexpr double kNominal = 50; // mm/s
constexpr double kJump = 5;     // mm/s: 400 steps/s at 80 steps/mm

PathLimits BenchLimits() {
  return motion::PathLimitsOf(BenchMachine());
}

// The path through `points` (mm) at `feed`, starting at the first.
std::vector<Segment> PathOf(const std::vector<Vec3> &points, const PathLimits &limits,
                            double feed = kFeed) {
  std::vector<gcode::Move> motions;
  for (std::size_t index = 1; index < points.size(); ++index) {
    motions.push_back({points[index], feed, false, static_cast<std::uint32_t>(index)});
  }
  return motion::PathThrough(points.front(), motions, limits);
}

// A circle of `chords` chords round the origin, from and back to (radius, 0).
std::vector<Vec3> Circle(double radius, int chords) {
  std::vector<Vec3> points;
  for (int index = 0; index <= chords; ++index) {
    const double angle = 2 * std::numbers::pi * index / chords;
    points.push_back({radius * std::cos(angle), radius * std::sin(angle), 0});
  }
  return points;
}

// A saw-tooth of `teeth` 1 mm wide and 3 mm high: sharp corners, about 143 degrees of turn.
std::vector<Vec3> ZigZag(int teeth) {
  std::vector<Vec3> points;
  for (int index = 0; index <= teeth; ++index) {
    points.push_back({index * 1.0, (index % 2) * 3.0, 0});
  }
  return points;
}

// A raster pocket: passes of 10 mm along x, 0.5 mm apart, joined by 90-degree corners.
std::vector<Vec3> Raster(int passes) {
  std::vector<Vec3> points{{0, 0, 0}};
  for (int pass = 0; pass < passes; ++pass) {
    const double y = pass * 0.5;
    points.push_back({pass % 2 == 0 ? 10.0 : 0.0, y, 0});
    points.push_back({pass % 2 == 0 ? 10.0 : 0.0, y + 0.5, 0});
  }
  return points;
}

double TotalSeconds(const std::vector<PlannedSegment> &planned) {
  double seconds = 0;
  for (const PlannedSegment &segment : planned) {
    seconds += motion::ProfileOf(segment).Duration();
  }
  return seconds;
}

TEST(PathLimits, AnAxisWithoutAConfiguredAccelerationTakesItsRamps) {
  const struct {
    std::string what;
    std::int32_t rampMs;
    std::int32_t startFreq;
    std::optional<double> motionAcceleration;
    std::optional<double> axisAcceleration;
    double acceleration;
  } cases[] = {
      // 7600 steps/s gained in 20 ms: 380,000 steps/s^2, at 80 steps/mm.
      {"the ramp", 20, 400, std::nullopt, std::nullopt, 4750},
      {"the motion setting", 20, 400, 500, std::nullopt, 500},
      {"the axis's own", 20, 400, 500, 250, 250},
      // Reaching 8000 steps/s (100 mm/s) within one step, 1/80 mm: 100^2 / (2 / 80).
      {"no ramp", 0, 400, std::nullopt, std::nullopt, 400000},
      {"nothing to ramp", 20, 8000, std::nullopt, std::nullopt, 400000},
  };
  for (const auto &row : cases) {
    config::MachineConfig machine = BenchMachine();
    machine.motion.rampMs = row.rampMs;
    machine.motion.accelerationMmS2 = row.motionAcceleration;
    machine.axes[config::kAxisY].startFreq = row.startFreq;
    machine.axes[config::kAxisY].accelerationMmS2 = row.axisAcceleration;
    EXPECT_DOUBLE_EQ(motion::PathLimitsOf(machine).axes[config::kAxisY].acceleration,
                     row.acceleration)
        << row.what;
  }
}

TEST(Segments, EveryEndPointIsRoundedOnceSoThatRoundingNeverAccumulates) {
  const PathLimits limits = BenchLimits();
  // 1000 moves of 0.0123 mm (0.984 steps each): rounded move by move they would make 1000 steps.
  std::vector<Vec3> points;
  for (int index = 0; index <= 1000; ++index) {
    points.push_back({index * 0.0123, 0, 0});
  }
  EXPECT_EQ(PathOf(points, limits).back().toSteps, (StepPoint{984, 0, 0})); // 12.3 mm
  // A circle of 10,000 chords closes exactly on its start.
  EXPECT_EQ(PathOf(Circle(20, 10000), limits).back().toSteps, (StepPoint{1600, 0, 0}));
}

TEST(Segments, HoldTheFeedStartAndAccelerationUnderEveryAxisAlongTheirDirection) {
  const PathLimits limits = BenchLimits();
  const auto make = [&](const Vec3 &to, double feed, const PathLimits &under) {
    return motion::MakeSegment({0, 0, 0}, to, motion::StepPointOf(to, under), feed, false, 1,
                               under);
  };
  const auto x = make({10, 0, 0}, 9000, limits);
  const auto diagonal = make({10, 10, 0}, 9000, limits);
  const auto slow = make({10, 10, 0}, 120, limits);
  ASSERT_TRUE(x && diagonal && slow);
  // 150 mm/s asked: x alone is held at its 100 mm/s; on the diagonal each axis covers 1/sqrt 2.
  EXPECT_DOUBLE_EQ(x->nominalSpeed, 100);
  EXPECT_DOUBLE_EQ(diagonal->nominalSpeed, 100 * std::numbers::sqrt2);
  // From rest, each axis takes up its whole jump: no margin is needed when steps come from the
  // continuous motion.
  EXPECT_DOUBLE_EQ(x->startSpeed, kJump);
  EXPECT_DOUBLE_EQ(diagonal->startSpeed, kJump * std::numbers::sqrt2);
  EXPECT_DOUBLE_EQ(diagonal->acceleration, kAcceleration * std::numbers::sqrt2);
  EXPECT_DOUBLE_EQ(diagonal->lengthMm, 10 * std::numbers::sqrt2);
  // A feed below the start speed: the move starts and stops at its feed.
  EXPECT_DOUBLE_EQ(slow->startSpeed, 2);
  EXPECT_FALSE(make({0, 0, 0}, kFeed, limits)) << "no move";

  // The overrides scale the feed, never past an axis's maximum.
  PathLimits overridden = limits;
  overridden.feedOverride = 0.25;
  EXPECT_DOUBLE_EQ(make({10, 0, 0}, kFeed, overridden)->nominalSpeed, kNominal / 4);
  overridden.feedOverride = 2;
  EXPECT_DOUBLE_EQ(make({10, 0, 0}, 9000, overridden)->nominalSpeed, 100);
}

TEST(Planning, ACollinearLineOfManySegmentsRunsThroughAtTheNominalSpeed) {
  const PathLimits limits = BenchLimits();
  // 1000 segments of about 1 mm on a slant: their step-rounded directions differ a little.
  std::vector<Vec3> points;
  for (int index = 0; index <= 1000; ++index) {
    points.push_back({index * 0.937, index * 0.412, index * -0.157});
  }
  const std::vector<PlannedSegment> planned = motion::PlanPath(PathOf(points, limits), limits);
  ASSERT_EQ(planned.size(), 1000U);
  EXPECT_DOUBLE_EQ(planned.front().entrySpeed, planned.front().segment.startSpeed);
  EXPECT_DOUBLE_EQ(planned.back().exitSpeed, planned.back().segment.startSpeed);
  // Up to 50 mm/s and down again take 2.5 mm each, 3 segments; the rest cruises.
  std::size_t cruising = 0;
  for (std::size_t index = 0; index + 1 < planned.size(); ++index) {
    EXPECT_EQ(planned[index].exitSpeed, planned[index + 1].entrySpeed);
    cruising += planned[index].exitSpeed == kNominal ? 1U : 0U;
  }
  EXPECT_EQ(cruising, 995U);
}

// A corner is rounded by a blend whose middle is the tolerance from it (G64 P on the segment into
// it, else the machine's junction deviation), passed as fast as its axes can turn: no axis
// accelerates past its limit at the blend's speed, and ten times the tolerance gives a corner
// about three times as fast. A reversal and a straight continuation are no corners to round.
TEST(Planning, ACornerIsRoundedWithinItsToleranceAtWhatItsAxesCanTurn) {
  const double turn20 = 20 * std::numbers::pi / 180;
  const struct {
    std::string what;
    double deviationMm;
    Vec3 out;                 // the second segment: from the corner
    double cornerMm = 0;      // the first segment's G64 P
    double tenTimesAsFar = 0; // the corner's speed at ten times the tolerance, as a share
  } corners[] = {
      {"90 degrees", 0.01, {0, 100, 0}, 0, std::sqrt(10)},
      {"20 degrees", 0.001, {100 * std::cos(turn20), 100 * std::sin(turn20), 0}, 0, std::sqrt(10)},
      {"20 degrees, G64 P",
       0.01,
       {100 * std::cos(turn20), 100 * std::sin(turn20), 0},
       0.0005,
       std::sqrt(10)},
      {"90 degrees, the blend's legs half the second segment", 1, {0, 0.2, 0}, 0, 1},
  };
  const auto plan = [](double deviationMm, const Vec3 &out, double cornerMm) {
    config::MachineConfig machine = BenchMachine();
    machine.motion.junctionDeviationMm = deviationMm;
    const PathLimits limits = motion::PathLimitsOf(machine);
    std::vector<Segment> path = PathOf({{0, 0, 0}, {100, 0, 0}, {100 + out.x, out.y, 0}}, limits);
    path.front().cornerToleranceMm = cornerMm;
    return motion::PlanPath(path, limits);
  };
  for (const auto &c : corners) {
    const std::vector<PlannedSegment> planned = plan(c.deviationMm, c.out, c.cornerMm);
    ASSERT_EQ(planned.size(), 3U) << c.what;
    const Segment &blend = planned[1].segment;
    ASSERT_TRUE(blend.Bends()) << c.what;
    const Vec3 middle = blend.PointAt(blend.lengthMm / 2);
    const double tolerance = c.cornerMm > 0 ? c.cornerMm : c.deviationMm;
    EXPECT_LE(std::hypot(middle.x - 100, middle.y), tolerance * (1 + 1e-9)) << c.what;
    const double speed = planned[0].exitSpeed;
    EXPECT_GT(speed, 0) << c.what;
    EXPECT_EQ(planned[1].entrySpeed, speed) << c.what;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      EXPECT_LE(speed * speed * 2 * std::abs(blend.bend[axis]), kAcceleration) << c.what;
    }
    const auto wider = plan(c.deviationMm * 10, c.out, c.cornerMm * 10);
    EXPECT_NEAR(wider[0].exitSpeed / speed, c.tenTimesAsFar, 1e-6) << c.what;
  }
  for (const Vec3 &out : {Vec3{-100, 0, 0}, Vec3{100, 0, 0}}) {
    const std::vector<PlannedSegment> planned = plan(0.01, out, 0);
    ASSERT_EQ(planned.size(), 2U) << out.x;
    // x reverses: its velocity changes by twice the speed, half the jump; else the feed.
    EXPECT_DOUBLE_EQ(planned[0].exitSpeed, out.x < 0 ? kJump / 2 : kNominal);
  }
}

// Checks the planned path along its profiles, sampled every `sampleMm`: no axis above its
// maximum speed, and each axis's velocity changing between two samples by no more than its
// acceleration times the time between them, and at a junction by its start-frequency jump
// besides.
testing::AssertionResult FollowsTheLimits(const std::vector<PlannedSegment> &planned,
                                          const PathLimits &limits, double sampleMm = 0.01) {
  constexpr double kSlack = 1e-6;
  if (planned.front().entrySpeed != planned.front().segment.startSpeed ||
      planned.back().exitSpeed != planned.back().segment.startSpeed) {
    return testing::AssertionFailure() << "does not start and end at the start speed";
  }
  double segmentStart = 0;
  double previousTime = 0;
  std::array<double, 3> previous{};
  for (std::size_t index = 0; index < planned.size(); ++index) {
    const Segment &segment = planned[index].segment;
    const motion::MotionProfile profile = motion::ProfileOf(planned[index]);
    const auto samples = static_cast<int>(std::ceil(segment.lengthMm / sampleMm));
    for (int sample = 0; sample <= samples; ++sample) {
      const double s = segment.lengthMm * sample / samples;
      const double time = segmentStart + profile.TimeAt(s);
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const motion::AxisLimits &axisLimits = limits.axes[axis];
        const double velocity = profile.SpeedAt(s) * segment.DirectionAt(s)[axis];
        if (std::abs(velocity) > axisLimits.maxSpeed * (1 + kSlack)) {
          return testing::AssertionFailure()
                 << "axis " << axis << " at " << velocity << " mm/s in segment " << index;
        }
        const double jump = sample == 0 && index > 0 ? axisLimits.jumpSpeed : 0;
        const double allowed =
            axisLimits.acceleration * (time - previousTime) * (1 + kSlack) + jump + kSlack;
        if ((index > 0 || sample > 0) && std::abs(velocity - previous[axis]) > allowed) {
          return testing::AssertionFailure()
                 << "axis " << axis << " changes from " << previous[axis] << " to " << velocity
                 << " mm/s at " << s << " mm of segment " << index << " (allowed " << allowed
                 << ")";
        }
        previous[axis] = velocity;
      }
      previousTime = time;
    }
    segmentStart += profile.Duration();
  }
  return testing::AssertionSuccess();
}

TEST(Planning, TheSpeedChangesNoFasterThanTheLimitsAllowAlongCirclesZigZagAndRaster) {
  const PathLimits limits = BenchLimits();
  const struct {
    std::string what;
    std::vector<Vec3> points;
    double secondsAtMost;
  } cases[] = {
      // 125.7 mm at 50 mm/s, 0.1 s more for the ramps at both ends.
      {"circle of 360 chords", Circle(20, 360), 2.62},
      // Sides of 6.95 mm between corners of 20 degrees at about 15 to 20 mm/s, where the
      // start-frequency jump or the junction deviation holds them: up to 50 mm/s and down
      // take some 0.14 s and 4.6 mm of each side, the rest cruises.
      {"18-gon", Circle(20, 18), 18 * 0.195},
      // Teeth of 3.16 mm from and to a stop, where y reverses: triangles of 0.155 s.
      {"zig-zag", ZigZag(200), 200 * 0.156},
      // Passes of about 0.29 s and steps over of 0.05 s, corners rounded at about 5 mm/s.
      {"raster", Raster(100), 100 * 0.35},
  };
  for (const auto &row : cases) {
    const std::vector<PlannedSegment> planned =
        motion::PlanPath(PathOf(row.points, limits), limits);
    EXPECT_TRUE(FollowsTheLimits(planned, limits)) << row.what;
    EXPECT_LT(TotalSeconds(planned), row.secondsAtMost) << row.what;
  }
}

TEST(Planning, WithoutBlendingEverySegmentStartsAndStopsAtItsStartSpeed) {
  config::MachineConfig machine = BenchMachine();
  machine.motion.blend = false;
  const PathLimits limits = motion::PathLimitsOf(machine);
  const std::vector<PlannedSegment> planned = motion::PlanPath(PathOf(Raster(20), limits), limits);
  ASSERT_EQ(planned.size(), 40U);
  for (const PlannedSegment &segment : planned) {
    EXPECT_EQ(segment.entrySpeed, segment.segment.startSpeed);
    EXPECT_EQ(segment.exitSpeed, segment.segment.startSpeed);
  }
}

TEST(Planning, EndingThePathStopsItThereAndTheNextSegmentStartsFromRest) {
  const PathLimits limits = BenchLimits();
  const std::vector<Segment> first = PathOf({{0, 0, 0}, {20, 0, 0}, {40, 0, 0}}, limits);
  const std::vector<Segment> second = PathOf({{40, 0, 0}, {40, 20, 20}, {40, 40, 40}}, limits);
  motion::Planner planner(limits);
  std::vector<PlannedSegment> planned;
  for (const std::vector<Segment> *path : {&first, &second}) {
    for (const Segment &segment : *path) {
      EXPECT_FALSE(planner.Push(segment));
    }
    planner.EndPath(); // a dwell, say
  }
  EXPECT_EQ(planner.Queued(), 4U);
  while (auto segment = planner.Commit()) {
    planned.push_back(*segment);
  }
  ASSERT_EQ(planned.size(), 4U);
  EXPECT_EQ(planned[1].exitSpeed, first.back().startSpeed);
  EXPECT_EQ(planned[2].entrySpeed, second.front().startSpeed);
  EXPECT_TRUE(FollowsTheLimits(planned, limits));
}

// The speed a queue of `capacity` can still brake to rest from after `index`: over the
// segments queued behind it when it is committed.
double BrakeWithinQueue(const std::vector<PlannedSegment> &planned, std::size_t index,
                        std::size_t capacity) {
  double speed = 0;
  for (std::size_t behind = index + capacity - 1; behind > index; --behind) {
    const Segment &segment = planned[behind].segment;
    speed = motion::ReachableSpeed(speed, segment.acceleration, segment.lengthMm);
  }
  return speed;
}

TEST(Planning, AShortQueueDiffersOnlyWhereItsLookAheadCannotBrakeAndCanAlwaysStop) {
  const PathLimits limits = BenchLimits();
  // A gentle arc of radius 500 mm: 40 chords of 5 mm, 300 of 0.2 mm, 40 of 5 mm.
  std::vector<Vec3> points;
  double angle = 0;
  const auto add = [&](int chords, double lengthMm) {
    for (int chord = 0; chord < chords; ++chord) {
      points.push_back({500 * std::sin(angle), 500 - 500 * std::cos(angle), 0});
      angle += lengthMm / 500;
    }
  };
  add(40, 5);
  add(300, 0.2);
  add(41, 5);
  const std::vector<Segment> path = PathOf(points, limits);
  constexpr std::size_t kCapacity = 8;
  const std::vector<PlannedSegment> unlimited = motion::PlanPath(path, limits, path.size());
  const std::vector<PlannedSegment> queued = motion::PlanPath(path, limits, kCapacity);
  ASSERT_EQ(queued.size(), unlimited.size());
  EXPECT_TRUE(FollowsTheLimits(queued, limits));

  std::size_t slower = 0;
  for (std::size_t index = 0; index < queued.size(); ++index) {
    const PlannedSegment &segment = queued[index];
    // Where the queue holds the path's end, it knows as much as the unlimited plan.
    const bool queueHoldsTheEnd = index + kCapacity >= queued.size();
    const double canStop =
        queueHoldsTheEnd ? unlimited[index].exitSpeed : BrakeWithinQueue(queued, index, kCapacity);
    const double expected =
        std::min({unlimited[index].exitSpeed, canStop,
                  motion::ReachableSpeed(segment.entrySpeed, segment.segment.acceleration,
                                         segment.segment.lengthMm)});
    EXPECT_NEAR(segment.exitSpeed, expected, 1e-9) << "segment " << index;
    EXPECT_LE(segment.exitSpeed, canStop + 1e-9) << "segment " << index;
    slower += segment.exitSpeed < unlimited[index].exitSpeed - 1e-9 ? 1U : 0U;
  }
  // Among the short chords the 7 queued behind one hold 1.4 mm: enough to brake from
  // 37.4 mm/s, not from 50.
  EXPECT_GT(slower, 285U);
  EXPECT_LT(slower, 305U);
  EXPECT_GT(TotalSeconds(queued), TotalSeconds(unlimited));
}

TEST(MotionProfile, ReachesEveryPointOnTimeAtItsSpeedAndTheTrapezoidsTime) {
  const struct {
    std::string what;
    double entry, cruise, exit, acceleration, lengthMm;
    double seconds;
  } cases[] = {
      // Up and down 45 mm/s at 500 mm/s^2 take 0.09 s and 2.475 mm each; 95.05 mm cruise.
      {"trapezoid", 5, 50, 5, 500, 100, 0.09 + 95.05 / 50 + 0.09},
      // The peak sqrt((2 * 500 * 2 + 25 + 25) / 2) = sqrt(1025) is below the cruise.
      {"triangle", 5, 50, 5, 500, 2, 2 * (std::sqrt(1025.0) - 5) / 500},
      // Up 2.1 mm in 0.06 s, down to rest 2.5 mm in 0.1 s, 5.4 mm cruise.
      {"to rest", 20, 50, 0, 500, 10, 0.06 + 5.4 / 50 + 0.1},
      {"braking only", 50, 50, 5, 500, 2.475, 0.09},
      {"cruise only", 50, 50, 50, 500, 10, 0.2},
      // Entering above the cruise (an override turned down): down to 20 mm/s over 2.1 mm first.
      {"down to the cruise", 50, 20, 5, 500, 10, 0.06 + 7.525 / 20 + 0.03},
      // A step from rest to rest: half of it accelerating, half braking.
      {"one step from rest", 0, 1000 / 60.0, 0, 500, 0.0125, 2 * std::sqrt(0.0125 / 500)},
  };
  for (const auto &row : cases) {
    const motion::MotionProfile profile(row.entry, row.cruise, row.exit, row.acceleration,
                                        row.lengthMm);
    EXPECT_NEAR(profile.Duration(), row.seconds, 1e-6) << row.what;
    EXPECT_DOUBLE_EQ(profile.TimeAt(row.lengthMm), profile.Duration()) << row.what;
    EXPECT_EQ(profile.TimeAt(0), 0) << row.what;
    EXPECT_NEAR(profile.SpeedAt(0), row.entry, 1e-9) << row.what;
    EXPECT_NEAR(profile.SpeedAt(row.lengthMm), row.exit, 1e-9) << row.what;
    // Over any stretch the time is the distance over the mean of the speeds at its ends, while
    // the acceleration is constant: checked over short stretches, where it nearly always is.
    constexpr int kStretches = 1000;
    double before = 0;
    for (int stretch = 1; stretch <= kStretches; ++stretch) {
      const double from = row.lengthMm * (stretch - 1) / kStretches;
      const double to = row.lengthMm * stretch / kStretches;
      const double at = profile.TimeAt(to);
      ASSERT_GT(at, before) << row.what << " at " << to;
      const double mean = (profile.SpeedAt(from) + profile.SpeedAt(to)) / 2;
      EXPECT_NEAR(at - before, (to - from) / mean, (at - before) * 0.02) << row.what << " " << to;
      before = at;
    }
  }
}

// Each axis steps where its exact position crosses the middle between two steps: never more
// than half a step from the path, at its events and between them, and every step of the move
// made; on a line, and on blends, where an axis may turn back (a corner of 150 degrees), and on
// what is left of one cut in its middle.
TEST(StepEvents, EachAxisStepsWhereItsExactPositionCrossesTheMiddleBetweenTwoSteps) {
  const PathLimits limits = BenchLimits();
  const gcode::AxisScales scales = motion::ScalesOf(limits);
  const Vec3 from{0.003, -0.011, 0};
  const Vec3 to{1.234, 0.5678, -0.0413};
  const auto line =
      motion::MakeSegment(from, to, motion::StepPointOf(to, limits), kFeed, false, 1, limits);
  ASSERT_TRUE(line);
  const auto BlendOf = [&](const Vec3 &corner, const Vec3 &end, double tolerance) {
    const std::vector<Segment> path = PathOf({from, corner, end}, limits);
    PathLimits wide = limits;
    wide.junctionDeviationMm = tolerance;
    return motion::RoundCorner(path[0], path[1], wide)->blend;
  };
  const Segment right = BlendOf({2.003, -0.011, 0}, {2.003, 1.989, 0.5}, 0.3);
  const Segment back = BlendOf({2.003, -0.011, 0}, {0.271, 0.989, 0}, 0.2);
  const Segment rest = *motion::RestOf(back, back.lengthMm * 0.37, limits);
  for (const Segment *segment : {&*line, &right, &back, &rest}) {
    const motion::MotionProfile profile(segment->startSpeed, segment->nominalSpeed,
                                        segment->startSpeed, segment->acceleration,
                                        segment->lengthMm);
    const StepPoint start = motion::StepPointOf(segment->from, limits);
    motion::StepGenerator generator(scales, start);
    generator.Begin(*segment, profile, 2.0);
    StepPoint steps = start;
    const auto expectNear = [&](double s) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const double exact = gcode::Coordinate(segment->PointAt(s), axis) * scales[axis];
        EXPECT_LE(std::abs(static_cast<double>(steps[axis]) - exact), 0.5 + 1e-6)
            << "axis " << axis << " at " << s << " of " << segment->lengthMm;
      }
    };
    motion::StepGenerator::Next next;
    double before = 2.0;
    double beforeS = 0;
    int turns = 0;
    std::array<int, 3> ways{};
    while (generator.Take(next)) {
      EXPECT_GE(next.seconds, before);
      expectNear((beforeS + next.s) / 2);
      before = next.seconds;
      beforeS = next.s;
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const auto bit = 1U << axis;
        if ((next.axes & bit) != 0) {
          const int way = (next.forward & bit) != 0 ? 1 : -1;
          turns += ways[axis] == -way ? 1 : 0;
          ways[axis] = way;
          steps[axis] += way;
        }
      }
      // Just after the event the axis stands on the step nearest its exact position.
      expectNear(next.s);
    }
    expectNear((beforeS + segment->lengthMm) / 2);
    EXPECT_EQ(steps, segment->toSteps);
    EXPECT_EQ(generator.Steps(), segment->toSteps);
    EXPECT_NEAR(before, 2.0 + profile.TimeAt(segment->lengthMm), 0.01) << "the last near the end";
    EXPECT_EQ(turns, segment == &back || segment == &rest ? 1 : 0)
        << "x turns back once on the blend of 150 degrees, and on what is left of it";
  }
}

// The lead axis, whose steps the reference input is looked at, is the one the driver's vector
// moves lead with: the most steps, x winning every tie and y a tie with z. The ties start off
// the step grid, so that the tied axes cross at different points.
TEST(StepEvents, TheLeadIsTheAxisTheDriverWouldLeadWith) {
  const PathLimits limits = BenchLimits();
  const struct {
    Vec3 from, to;
    std::size_t lead;
    std::int64_t leadSteps;
  } rows[] = {
      {{0, 0, 0}, {2, 0.5, 0}, 0, 160},
      {{0, 0, 0}, {0.5, -2, 0.25}, 1, 160},
      {{0, 0, 0}, {0.25, 0.5, -1}, 2, 80},
      {{0.003, 0.006, 0}, {1.003, 1.006, 0}, 0, 80},
      {{0, 0.003, 0.006}, {0.5, 1.003, 1.006}, 1, 80},
  };
  for (const auto &row : rows) {
    const auto segment = motion::MakeSegment(row.from, row.to, motion::StepPointOf(row.to, limits),
                                             kFeed, false, 1, limits);
    ASSERT_TRUE(segment);
    const motion::MotionProfile profile(segment->startSpeed, segment->nominalSpeed,
                                        segment->startSpeed, segment->acceleration,
                                        segment->lengthMm);
    motion::StepGenerator generator(motion::ScalesOf(limits),
                                    motion::StepPointOf(row.from, limits));
    generator.Begin(*segment, profile, 0);
    std::int64_t leadEvents = 0;
    for (motion::StepGenerator::Next next; generator.Take(next);) {
      if (next.lead) {
        ++leadEvents;
        EXPECT_NE(next.axes & (1U << row.lead), 0U) << "to " << row.to.x << " at " << next.s;
      }
    }
    EXPECT_EQ(leadEvents, row.leadSteps) << "to " << row.to.x;
  }
}

// The feeder may take back what the worker has not taken; what the worker took stays taken. An
// event pushed anew into the slot of one taken back is never taken for the one the worker read.
TEST(StepEvents, TheRingTakesBackOnlyWhatTheWorkerHasNotTaken) {
  motion::EventRing ring(8);
  for (std::int64_t ticks = 1; ticks <= 6; ++ticks) {
    motion::StepEvent event;
    event.ticks = ticks;
    ASSERT_TRUE(ring.TryPush(event));
  }
  motion::EventRing::Ticket ticket;
  ASSERT_EQ(ring.Front(ticket)->ticks, 1);
  ASSERT_TRUE(ring.Take(ticket));
  ASSERT_EQ(ring.Front(ticket)->ticks, 2); // waited for, not yet taken
  EXPECT_TRUE(ring.Cut(1)) << "the event waited for may still be taken back";
  EXPECT_FALSE(ring.StillThere(ticket));
  EXPECT_FALSE(ring.Take(ticket));
  EXPECT_EQ(ring.Front(ticket), nullptr);
  motion::StepEvent replacement;
  replacement.ticks = 20;
  ASSERT_TRUE(ring.TryPush(replacement));
  ASSERT_EQ(ring.Front(ticket)->ticks, 20);
  ASSERT_TRUE(ring.Take(ticket));
  EXPECT_FALSE(ring.Cut(1)) << "taken already";
  EXPECT_EQ(ring.Pushed(), 2U) << "and the ring as it was";
  EXPECT_EQ(ring.Taken(), 2U);

  // A worker that looked at event 2, slept through its cut and a push into the same slot.
  ASSERT_TRUE(ring.TryPush(replacement));
  ASSERT_EQ(ring.Front(ticket)->ticks, 20);
  ASSERT_TRUE(ring.Cut(2));
  replacement.ticks = 30;
  ASSERT_TRUE(ring.TryPush(replacement));
  EXPECT_FALSE(ring.StillThere(ticket)) << "another event stands in its slot";
  EXPECT_FALSE(ring.Take(ticket));
  ASSERT_EQ(ring.Front(ticket)->ticks, 30);
  EXPECT_TRUE(ring.Take(ticket));
}

// Segment mode's planned time takes the ramps step by step and the cruise at once: the same
// sum as every step's period added up, at the cost of the ramps alone.
TEST(VectorMoveTime, IsTheSumOfItsStepPeriodsWhateverItsLength) {
  const lptt::VektorfahrtRequest moves[] = {
      {platform::OutputMode::phaseLatches, 10000, 0, 0, 400, 8000, 100},
      {platform::OutputMode::phaseLatches, 3, -2, 1, 200, 600, 100},       // turns on its ramp
      {platform::OutputMode::phaseLatches, 0, 0, 250000, 1000, 1000, 50},  // no ramp
      {platform::OutputMode::phaseLatches, -90000, 4000, 0, 50, 64000, 0}, // a zero ramp
      {platform::OutputMode::phaseLatches, 1, 0, 0, 400, 8000, 100},
  };
  for (const auto &move : moves) {
    double summed = 0;
    lpt::ForEachPlannedStep(lpt::PlanVektorfahrt(move.xStep, move.yStep, move.zStep, move.startFreq,
                                                 move.arbeitsFreq, move.rampenLaenge),
                            [&summed](double aktFreq) { summed += 1.0 / aktFreq; });
    EXPECT_NEAR(motion::PlannedSeconds(move), summed, summed * 1e-9) << move.xStep;
  }
}

} // namespace
