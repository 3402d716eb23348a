// planner_test.cpp - the continuous path on hand-built paths: segments in step space, junction
// speeds, the look-ahead queue, the step times of a planned segment and a feed hold's braking.
// The bench machine throughout: 80 steps/mm, start 400 and max 8000 steps/s on every axis,
// 500 mm/s^2, junction deviation 0.01 mm; so an axis may jump by 5 mm/s and run at 100 mm/s.
#include "bench_machine.h"

#include "job/planner.h"
#include "job/segments.h"
#include "lpt/lpt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using job::PathLimits;
using job::PlannedSegment;
using job::Segment;
using job::StepPoint;
using job::Vec3;

using bench::BenchMachine;
using bench::kAcceleration;

constexpr double kFeed = 3000;  // mm/min: 50 mm/s
constexpr double kNominal = 50; // mm/s
constexpr double kJump = 5;     // mm/s: 400 steps/s at 80 steps/mm
constexpr double kStepMm = 1.0 / 80;
// From rest, a step of acceleration below the jump: the first interval then runs at the jump.
const double kRestSpeed = std::sqrt(kJump * kJump - 2 * kAcceleration * kStepMm);

PathLimits BenchLimits() {
  return job::PathLimitsOf(BenchMachine());
}

// The path through `points` (mm) at `feed`, starting at the first.
std::vector<Segment> PathOf(const std::vector<Vec3> &points, const PathLimits &limits,
                            double feed = kFeed) {
  std::vector<job::Move> motions;
  for (std::size_t index = 1; index < points.size(); ++index) {
    motions.push_back({points[index], feed, false, static_cast<std::uint32_t>(index)});
  }
  return job::PathThrough(job::StepPointOf(points.front(), limits), motions, limits);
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
    seconds += job::ProfileOf(segment).Duration();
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
    job::MachineConfig machine = BenchMachine();
    machine.motion.rampMs = row.rampMs;
    machine.motion.accelerationMmS2 = row.motionAcceleration;
    machine.axes[job::kAxisY].startFreq = row.startFreq;
    machine.axes[job::kAxisY].accelerationMmS2 = row.axisAcceleration;
    EXPECT_DOUBLE_EQ(job::PathLimitsOf(machine).axes[job::kAxisY].acceleration, row.acceleration)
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
  std::int64_t steps = 0;
  for (const Segment &segment : PathOf(points, limits)) {
    steps += segment.steps[job::kAxisX];
  }
  EXPECT_EQ(steps, 984); // 12.3 mm

  // A circle of 10,000 chords closes exactly on its start.
  StepPoint sum{};
  for (const Segment &segment : PathOf(Circle(20, 10000), limits)) {
    for (std::size_t axis = 0; axis < sum.size(); ++axis) {
      sum[axis] += segment.steps[axis];
    }
  }
  EXPECT_EQ(sum, (StepPoint{0, 0, 0}));
}

TEST(Segments, LeadTheAxisWithMostStepsAsTheDriverDoes) {
  const PathLimits limits = BenchLimits();
  const struct {
    StepPoint steps;
    std::size_t lead;
  } cases[] = {
      {{5, 5, 5}, job::kAxisX},  {{0, 5, 5}, job::kAxisY},  {{-7, 7, 0}, job::kAxisX},
      {{3, -5, 5}, job::kAxisY}, {{5, 3, -6}, job::kAxisZ}, {{0, 0, -1}, job::kAxisZ},
  };
  for (const auto &row : cases) {
    const auto segment = job::MakeSegment({0, 0, 0}, row.steps, kFeed, 1, limits);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->leadAxis, row.lead) << row.steps[0] << " " << row.steps[1];
  }
  EXPECT_FALSE(job::MakeSegment({4, 5, 6}, {4, 5, 6}, kFeed, 1, limits));
}

TEST(Segments, HoldTheFeedStartAndAccelerationUnderEveryAxisAlongTheirDirection) {
  const PathLimits limits = BenchLimits();
  const auto x = job::MakeSegment({0, 0, 0}, {800, 0, 0}, 9000, 1, limits);
  const auto diagonal = job::MakeSegment({0, 0, 0}, {800, 800, 0}, 9000, 1, limits);
  const auto slow = job::MakeSegment({0, 0, 0}, {800, 800, 0}, 120, 1, limits);
  ASSERT_TRUE(x && diagonal && slow);
  // 150 mm/s asked: x alone is held at its 100 mm/s; on the diagonal each axis covers 1/sqrt 2.
  EXPECT_DOUBLE_EQ(x->nominalSpeed, 100);
  EXPECT_DOUBLE_EQ(diagonal->nominalSpeed, 100 * std::numbers::sqrt2);
  EXPECT_DOUBLE_EQ(x->startSpeed, kRestSpeed);
  // The diagonal's jump is 5 sqrt 2 mm/s, less a step of 500 sqrt 2 mm/s^2 over sqrt 2 / 80 mm.
  EXPECT_DOUBLE_EQ(diagonal->startSpeed, std::sqrt(50.0 - 25.0));
  EXPECT_DOUBLE_EQ(diagonal->acceleration, kAcceleration * std::numbers::sqrt2);
  EXPECT_DOUBLE_EQ(diagonal->lengthMm, 10 * std::numbers::sqrt2);
  // A feed below the start speed: the move starts and stops at its feed.
  EXPECT_DOUBLE_EQ(slow->startSpeed, 2);
}

TEST(Segments, OtherAxesFollowTheDriversBresenhamAndTheRestEndsWhereTheWholeDoes) {
  const PathLimits limits = BenchLimits();
  for (const StepPoint steps :
       {StepPoint{10, 3, -7}, StepPoint{-4, 9, 9}, StepPoint{1, 0, -13}, StepPoint{6, 6, 1}}) {
    const auto segment = job::MakeSegment({0, 0, 0}, steps, kFeed, 1, limits);
    ASSERT_TRUE(segment);
    const std::uint64_t lead = segment->LeadSteps();
    // The driver's accumulators: start at the count, add it each lead step, step on overflow.
    std::array<std::uint64_t, 3> accumulator{};
    StepPoint made{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      accumulator[axis] = static_cast<std::uint64_t>(std::abs(steps[axis]));
    }
    for (std::uint64_t done = 1; done <= lead; ++done) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        accumulator[axis] += static_cast<std::uint64_t>(std::abs(steps[axis]));
        if (accumulator[axis] >= lead) {
          accumulator[axis] -= lead;
          made[axis] += steps[axis] < 0 ? -1 : 1;
        }
      }
      ASSERT_EQ(job::StepsAfter(*segment, done), made) << "lead step " << done;
      const auto rest = job::RestOf(*segment, done, limits);
      StepPoint end = made;
      for (std::size_t axis = 0; axis < 3 && rest; ++axis) {
        end[axis] += rest->steps[axis];
      }
      EXPECT_EQ(end, steps);
      EXPECT_EQ(rest.has_value(), done < lead);
    }
  }
}

TEST(Planning, ACollinearLineOfManySegmentsRunsThroughAtTheNominalSpeed) {
  const PathLimits limits = BenchLimits();
  // 1000 segments of about 1 mm on a slant: their step-rounded directions differ a little.
  std::vector<Vec3> points;
  for (int index = 0; index <= 1000; ++index) {
    points.push_back({index * 0.937, index * 0.412, index * -0.157});
  }
  const std::vector<PlannedSegment> planned = job::PlanPath(PathOf(points, limits), limits);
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

TEST(Planning, ACornerIsPassedAtItsJunctionLimit) {
  // Two 100 mm segments at 50 mm/s meeting at the corner, on machines that let each limit act.
  const double sin80 = std::sin(80 * std::numbers::pi / 180);
  const double turn20 = 20 * std::numbers::pi / 180;
  const struct {
    std::string what;
    double startFreq;
    double deviationMm;
    Vec3 out; // the second segment's direction
    double junction;
  } cases[] = {
      // Deviation sqrt(500 * 0.1 * sin 45 / (1 - sin 45)) = 10.99 > the 5 mm/s jump, which
      // y takes up a step after the corner: the corner itself is a step of acceleration below.
      {"90 degrees, the start-frequency jump", 400, 0.1, {0, 1, 0}, kRestSpeed},
      // Deviation 3.47 < 3.54: the corner asks no more of x and y than stopping and starting.
      {"90 degrees, the deviation below a stop's jump", 400, 0.01, {0, 1, 0}, kRestSpeed},
      // A jump of 25 mm/s: the jump 25 / sin 20 = 73.1, the stop floor 25 / (1 + cos 20) =
      // 12.9, the deviation 18.1 with sin(theta / 2) = sin 80 and the acceleration along
      // u_out - u_in, at 100 degrees, 500 / sin 80.
      {"20 degrees, the junction deviation",
       2000,
       0.01,
       {std::cos(turn20), std::sin(turn20), 0},
       std::sqrt(kAcceleration / sin80 * 0.01 * sin80 / (1 - sin80))},
      // x reverses: its velocity changes by twice the speed, and half the jump (2.5 mm/s) is
      // less than a step of acceleration adds: x stops there and starts again.
      {"a reversal, a stop", 400, 0.1, {-1, 0, 0}, 0},
      {"straight on, the nominal speed", 400, 0.01, {1, 0, 0}, kNominal},
  };
  for (const auto &row : cases) {
    job::MachineConfig machine = BenchMachine();
    for (job::AxisConfig &axis : machine.axes) {
      axis.startFreq = static_cast<std::int32_t>(row.startFreq);
    }
    machine.motion.junctionDeviationMm = row.deviationMm;
    const PathLimits limits = job::PathLimitsOf(machine);
    const Vec3 corner{100, 0, 0};
    const Vec3 end{corner.x + 100 * row.out.x, corner.y + 100 * row.out.y, 0};
    const std::vector<PlannedSegment> planned =
        job::PlanPath(PathOf({{0, 0, 0}, corner, end}, limits), limits);
    ASSERT_EQ(planned.size(), 2U) << row.what;
    EXPECT_NEAR(planned[0].exitSpeed, row.junction, row.junction * 1e-3 + 1e-12) << row.what;
    EXPECT_EQ(planned[1].entrySpeed, planned[0].exitSpeed) << row.what;
  }
}

// Checks the planned path step by step, from the step times of its profiles. Over each lead
// step the mean speed is the speed at the middle of the step's time while the acceleration is
// constant, and changes by no more than the acceleration times the time between the middles
// otherwise; so each axis's velocity may change between consecutive steps by its acceleration
// times that time, and at a junction by its start-frequency jump besides.
testing::AssertionResult FollowsTheLimits(const std::vector<PlannedSegment> &planned,
                                          const PathLimits &limits) {
  constexpr double kSlack = 1e-6;
  if (planned.front().entrySpeed != planned.front().segment.startSpeed ||
      planned.back().exitSpeed != planned.back().segment.startSpeed) {
    return testing::AssertionFailure() << "does not start and end at the start speed";
  }
  double segmentStart = 0;
  double previousMiddle = 0;
  std::array<double, 3> previous{};
  for (std::size_t index = 0; index < planned.size(); ++index) {
    const Segment &segment = planned[index].segment;
    const job::StepProfile profile = job::ProfileOf(planned[index]);
    const double stepMm = segment.lengthMm / static_cast<double>(segment.LeadSteps());
    double before = 0;
    for (std::uint64_t step = 1; step <= profile.Steps(); ++step) {
      const double at = profile.TimeOfStep(step);
      const double middle = segmentStart + (before + at) / 2;
      const double speed = stepMm / (at - before);
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const job::AxisLimits &axisLimits = limits.axes[axis];
        const double velocity = speed * segment.direction[axis];
        if (std::abs(velocity) > axisLimits.maxSpeed * (1 + kSlack)) {
          return testing::AssertionFailure()
                 << "axis " << axis << " at " << velocity << " mm/s in segment " << index;
        }
        const double jump = step == 1 && index > 0 ? axisLimits.jumpSpeed : 0;
        const double allowed =
            axisLimits.acceleration * (middle - previousMiddle) * (1 + kSlack) + jump + kSlack;
        if ((index > 0 || step > 1) && std::abs(velocity - previous[axis]) > allowed) {
          return testing::AssertionFailure()
                 << "axis " << axis << " changes from " << previous[axis] << " to " << velocity
                 << " mm/s at step " << step << " of segment " << index << " (allowed " << allowed
                 << ")";
        }
        previous[axis] = velocity;
      }
      previousMiddle = middle;
      before = at;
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
      // Passes of about 0.29 s and steps over of 0.047 s between corners at 3.54 mm/s.
      {"raster", Raster(100), 100 * 0.338},
  };
  for (const auto &row : cases) {
    const std::vector<PlannedSegment> planned = job::PlanPath(PathOf(row.points, limits), limits);
    EXPECT_TRUE(FollowsTheLimits(planned, limits)) << row.what;
    EXPECT_LT(TotalSeconds(planned), row.secondsAtMost) << row.what;
  }
}

TEST(Planning, WithoutBlendingEverySegmentStartsAndStopsAtItsStartSpeed) {
  job::MachineConfig machine = BenchMachine();
  machine.motion.blend = false;
  const PathLimits limits = job::PathLimitsOf(machine);
  const std::vector<PlannedSegment> planned = job::PlanPath(PathOf(Raster(20), limits), limits);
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
  job::Planner planner(limits);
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
    speed = job::ReachableSpeed(speed, segment.acceleration, segment.lengthMm);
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
  const std::vector<PlannedSegment> unlimited = job::PlanPath(path, limits, path.size());
  const std::vector<PlannedSegment> queued = job::PlanPath(path, limits, kCapacity);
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
                  job::ReachableSpeed(segment.entrySpeed, segment.segment.acceleration,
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

TEST(StepProfile, StepTimesRiseAndMeetTheEndSpeedsAndTheTrapezoidsTime) {
  const struct {
    std::string what;
    double entry, nominal, exit, acceleration, lengthMm;
    std::uint64_t steps;
    double seconds;
  } cases[] = {
      // Up and down 45 mm/s at 500 mm/s^2 take 0.09 s and 2.475 mm each; 95.05 mm cruise.
      {"trapezoid", 5, 50, 5, 500, 100, 8000, 0.09 + 95.05 / 50 + 0.09},
      // The peak sqrt((2 * 500 * 2 + 25 + 25) / 2) = sqrt(1025) is below nominal.
      {"triangle", 5, 50, 5, 500, 2, 160, 2 * (std::sqrt(1025.0) - 5) / 500},
      // Up 2.1 mm in 0.06 s, down to rest 2.5 mm in 0.1 s, 5.4 mm cruise.
      {"to rest", 20, 50, 0, 500, 10, 800, 0.06 + 5.4 / 50 + 0.1},
      {"braking only", 50, 50, 5, 500, 2.475, 198, 0.09},
      {"cruise only", 50, 50, 50, 500, 10, 800, 0.2},
      // Without a ramp: 45 mm/s gained within 0.0030938 mm, over steps of 0.001 mm.
      {"no ramp", 5, 50, 5, 400000, 10, 10000, 2 * 45 / 400000.0 + (10 - 2 * 0.0030938) / 50},
  };
  for (const auto &row : cases) {
    const job::StepProfile profile(row.entry, row.nominal, row.exit, row.acceleration, row.lengthMm,
                                   row.steps);
    const double stepMm = row.lengthMm / static_cast<double>(row.steps);
    EXPECT_NEAR(profile.Duration(), row.seconds, 1e-6) << row.what;
    EXPECT_EQ(profile.TimeOfStep(row.steps), profile.Duration()) << row.what;
    double before = 0;
    for (std::uint64_t step = 1; step <= row.steps; ++step) {
      ASSERT_GT(profile.TimeOfStep(step), before) << row.what << " step " << step;
      before = profile.TimeOfStep(step);
    }
    // Under constant acceleration a step's mean speed is the mean of its end speeds.
    const double first = profile.TimeOfStep(1);
    const double last = profile.Duration() - profile.TimeOfStep(row.steps - 1);
    EXPECT_NEAR(2 * stepMm / first - profile.SpeedAtStep(1), row.entry, 1e-6) << row.what;
    EXPECT_NEAR(2 * stepMm / last - profile.SpeedAtStep(row.steps - 1), row.exit, 1e-6) << row.what;
    EXPECT_EQ(profile.SpeedAtStep(0), row.entry) << row.what;
    EXPECT_EQ(profile.SpeedAtStep(row.steps), row.exit) << row.what;
  }
}

// A one-step move that may neither start nor stop with a jump (its start speed is 0) takes the
// time to accelerate into the step and brake out of it, never an infinite one.
TEST(StepProfile, AStepFromRestToRestTakesTheTimeOfItsTriangle) {
  const job::StepProfile profile(0, 1000 / 60.0, 0, 500, 0.0125, 1);
  const double triangle = 2 * std::sqrt(0.0125 / 500); // half the step each way
  EXPECT_NEAR(profile.Duration(), triangle, 1e-12);
  EXPECT_NEAR(job::SteppedDuration(profile), triangle, 1e-12);
}

// A hold's braking walked over `path` from `stepsDone` lead steps into its first segment:
// the lead steps braked, and the stretches.
std::vector<job::HoldStretch> HoldOver(const std::vector<PlannedSegment> &path,
                                       std::uint64_t stepsDone) {
  job::FeedHold hold(job::ProfileOf(path.front()), stepsDone);
  std::vector<job::HoldStretch> stretches;
  for (const PlannedSegment &segment : path) {
    stretches.push_back(hold.Through(segment.segment));
    if (stretches.back().stands) {
      break;
    }
  }
  return stretches;
}

TEST(FeedHold, BrakesAtTheAccelerationLimitToTheStartSpeedAndStands) {
  const PathLimits limits = BenchLimits();
  const std::vector<PlannedSegment> line =
      job::PlanPath(PathOf({{0, 0, 0}, {100, 0, 0}, {200, 0, 0}}, limits, 2520), limits);
  // At 50 mm in, cruising at 42 mm/s: braking to the rest speed (3.54 mm/s) takes 1.7515 mm,
  // 140.12 steps; the stretch cruises the rest of a step first and stands after 141.
  const std::vector<job::HoldStretch> stretches = HoldOver(line, 4000);
  ASSERT_EQ(stretches.size(), 1U);
  const job::HoldStretch &stretch = stretches.front();
  EXPECT_TRUE(stretch.stands);
  EXPECT_EQ(stretch.fromStep, 4000U);
  EXPECT_EQ(stretch.toStep, 4141U);
  EXPECT_DOUBLE_EQ(stretch.profile.SpeedAtStep(0), 42);
  EXPECT_DOUBLE_EQ(stretch.profile.SpeedAtStep(141), kRestSpeed);
  EXPECT_NEAR(stretch.profile.Duration(), (42 - kRestSpeed) / kAcceleration + 0.88 * kStepMm / 42,
              1e-9);

  // Resumed, the rest of the segment starts from rest.
  const auto rest = job::RestOf(line.front().segment, stretch.toStep, limits);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->steps, (StepPoint{8000 - 4141, 0, 0}));
  const std::vector<PlannedSegment> resumed =
      job::PlanPath(std::vector<Segment>{*rest, line.back().segment}, limits);
  EXPECT_EQ(resumed.front().entrySpeed, kRestSpeed);

  // Slow enough already: the axes stand at once.
  const std::vector<job::HoldStretch> atStart = HoldOver(line, 0);
  EXPECT_TRUE(atStart.front().stands);
  EXPECT_EQ(atStart.front().toStep, 0U);
}

TEST(FeedHold, BrakesAcrossSegmentsNeverFasterThanThePlan) {
  const PathLimits limits = BenchLimits();
  const std::vector<PlannedSegment> circle = job::PlanPath(PathOf(Circle(20, 360), limits), limits);
  // Chord 100 cruises at 50 mm/s; a chord is 0.349 mm, so braking spans 8 of them.
  const std::vector<PlannedSegment> ahead(circle.begin() + 100, circle.end());
  const std::vector<job::HoldStretch> stretches = HoldOver(ahead, 10);
  ASSERT_GT(stretches.size(), 7U);
  ASSERT_TRUE(stretches.back().stands);
  double speed = kNominal;
  for (std::size_t index = 0; index < stretches.size(); ++index) {
    const job::HoldStretch &stretch = stretches[index];
    const Segment &segment = ahead[index].segment;
    const job::StepProfile plan = job::ProfileOf(ahead[index]);
    const std::uint64_t steps = stretch.toStep - stretch.fromStep;
    const double stretchMm =
        segment.lengthMm * static_cast<double>(steps) / static_cast<double>(segment.LeadSteps());
    EXPECT_EQ(stretch.fromStep, index == 0 ? 10U : 0U);
    EXPECT_EQ(stretch.stands, index + 1 == stretches.size());
    EXPECT_EQ(stretch.toStep == segment.LeadSteps(), !stretch.stands);
    EXPECT_DOUBLE_EQ(stretch.profile.SpeedAtStep(0), speed);
    for (std::uint64_t step = 0; step <= steps; ++step) {
      EXPECT_LE(stretch.profile.SpeedAtStep(step),
                plan.SpeedAtStep(stretch.fromStep + step) + 1e-9);
    }
    const double exit = stretch.profile.SpeedAtStep(steps);
    // v^2 falls by 2 a d over the stretch: braking at the segment's limit all the way, but
    // for less than a step's cruise before the axes stand.
    const double braked = (speed * speed - exit * exit) / (2 * segment.acceleration);
    if (stretch.stands) {
      EXPECT_DOUBLE_EQ(exit, segment.startSpeed);
      EXPECT_LE(braked, stretchMm);
      EXPECT_GT(braked, stretchMm - stretchMm / static_cast<double>(steps));
    } else {
      EXPECT_NEAR(braked, stretchMm, 1e-9);
    }
    speed = exit;
  }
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
    EXPECT_NEAR(job::PlannedSeconds(move), summed, summed * 1e-9) << move.xStep;
  }
}

} // namespace

TEST(FeedHold, StandsWithinTheQueueFromAnyStepOfTheLastSegmentCommitted) {
  const PathLimits limits = BenchLimits();
  const std::vector<Segment> circle = PathOf(Circle(20, 360), limits);
  // Braking from 50 mm/s takes 2.475 mm, more than the 7 chords of 0.349 mm queued behind a
  // committed one: the queue of 8 holds the speed below 50 so that it can stop.
  job::Planner planner(limits, 8);
  std::optional<PlannedSegment> last;
  for (std::size_t index = 0; index < 100; ++index) {
    if (auto committed = planner.Push(circle[index])) {
      last = committed;
    }
  }
  ASSERT_TRUE(last);
  ASSERT_EQ(planner.Queued(), 8U);
  EXPECT_LT(last->exitSpeed, kNominal);
  EXPECT_GT(last->exitSpeed, 45);
  const job::StepProfile profile = job::ProfileOf(*last);
  for (std::uint64_t step = 0; step <= profile.Steps(); ++step) {
    job::FeedHold hold(profile, step);
    job::HoldStretch stretch = hold.Through(last->segment);
    // The segment pushed after the commit is the eighth queued; the first seven suffice.
    for (std::size_t queued = 0; !stretch.stands && queued + 1 < planner.Queued(); ++queued) {
      stretch = hold.Through(planner.QueuedSegment(queued));
    }
    EXPECT_TRUE(stretch.stands) << "held at step " << step;
  }
}
