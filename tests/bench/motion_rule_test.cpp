// motion_rule_test.cpp - the judge of the motion rule, on step trains of motions made to obey or
// break it, and on the board's log it reads steps from.
#include "motion_rule.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench::AxisStep;
using platform::SimEvent;

constexpr double kStepsPerMm = 80;
constexpr double kAcceleration = 200; // mm/s^2
constexpr double kJump = 5;           // mm/s
// What the rule allows over each of the spans, 10, 20, 50 and 100 ms: a W + J, in mm/s.
constexpr std::array<double, 4> kAllowed = {7, 9, 15, 25};

constexpr bench::AxisRule kRule{kStepsPerMm, kAcceleration, kJump};
constexpr bench::AxisRules kRules{kRule, kRule, kRule};

// A phase of motion whose speed (mm/s) goes evenly from `from` to `to` over `seconds`. The
// speed may jump from one phase to the next; the motion starts from rest and ends at rest.
struct Phase {
  double seconds;
  double from;
  double to;
};

// The steps of an axis moving so: one wherever its position crosses the middle between two
// steps, found to the microsecond.
std::vector<AxisStep> StepsOf(const std::vector<Phase> &phases) {
  constexpr double kTick = 1e-6;
  std::vector<AxisStep> steps;
  double position = 0;
  double standing = 0;
  double clock = 0;
  for (const Phase &phase : phases) {
    const long ticks = std::lround(phase.seconds / kTick);
    for (long tick = 0; tick < ticks; ++tick) {
      const double share = (static_cast<double>(tick) + 0.5) / static_cast<double>(ticks);
      position += (phase.from + share * (phase.to - phase.from)) * kStepsPerMm * kTick;
      clock += kTick;
      if (std::abs(position - standing) >= 0.5) {
        const bool forward = position > standing;
        standing += forward ? 1 : -1;
        steps.push_back({clock, forward});
      }
    }
  }
  return steps;
}

struct RuleCase {
  std::string name;
  std::vector<Phase> phases;
  std::array<double, 4> changes; // the largest speed change over each span, mm/s
};

// From the jump speed up to 11 J by ten jumps of J 2 ms apart, and down at the acceleration.
std::vector<Phase> JumpsEvery2ms() {
  std::vector<Phase> phases{{0.2, kJump, kJump}};
  for (double speed = 2 * kJump; speed < 11 * kJump; speed += kJump) {
    phases.push_back({0.002, speed, speed});
  }
  phases.insert(phases.end(), {{0.2, 55, 55}, {0.25, 55, 5}, {0.2, kJump, kJump}});
  return phases;
}

const std::vector<RuleCase> kRuleCases = {
    {"cruise at the jump speed", {{0.3, kJump, kJump}}, {5, 5, 5, 5}},
    // Slower than a step a stretch: single steps, each read as 2.5 mm/s at most.
    {"crawl of a step every 20 ms", {{0.5, 0.625, 0.625}}, {2.5, 2.5, 2.5, 2.5}},
    {"ramps at the acceleration",
     {{0.2, 5, 5}, {0.2, 5, 45}, {0.2, 45, 45}, {0.2, 45, 5}, {0.2, 5, 5}},
     {5, 5, 10, 20}},
    {"ramps at twice the acceleration",
     {{0.2, 5, 5}, {0.2, 5, 85}, {0.2, 85, 85}, {0.2, 85, 5}, {0.2, 5, 5}},
     {5, 8, 20, 40}},
    {"one jump of J", {{0.2, 5, 5}, {0.2, 10, 10}, {0.025, 10, 5}, {0.2, 5, 5}}, {5, 5, 5, 5}},
    // Five jumps in any 10 ms; over 20 ms the mean over the stretch sees 9.4 of the ten.
    {"jumps of J 2 ms apart", JumpsEvery2ms(), {25, 47, 50, 50}},
    {"reversal from J to -J", {{0.2, 5, 5}, {0.2, -5, -5}}, {10, 10, 10, 10}},
};

// 40 mm/s forward and back, turning on a step: 3200 steps/s either way wherever the stretch
// lies on one side of the turn, and nothing before the start and after the end.
TEST(MotionRule, MeasuresSteadySpeedsExactlyUpToATurnOnAStep) {
  const bench::MeasuredSpeed speed(StepsOf({{0.2, 40, 40}, {0.2, -40, -40}}));
  constexpr double kStretch = bench::kSpeedStretch;
  EXPECT_EQ(speed.At(-kStretch), 0);
  for (double at = kStretch; at < 0.4 - kStretch; at += 1e-4) {
    if (std::abs(at - 0.2) >= kStretch / 2) {
      ASSERT_NEAR(speed.At(at), at < 0.2 ? 3200 : -3200, 1) << "at " << at << " s";
    }
  }
  EXPECT_EQ(speed.At(0.4 + kStretch), 0);
}

TEST(MotionRule, MeasuresTheLargestSpeedChangeOverEachSpan) {
  for (const RuleCase &rule : kRuleCases) {
    SCOPED_TRACE(rule.name);
    const bench::RuleFigures figures =
        bench::WorstSpeedChanges({StepsOf(rule.phases), {}, {}}, kRules);
    for (std::size_t span = 0; span < figures.size(); ++span) {
      const double expected = rule.changes[span] / kAllowed[span];
      EXPECT_NEAR(figures[span].ratio, expected, 0.01 + 0.02 * expected)
          << "over " << bench::kRuleSpans[span] * 1e3 << " ms";
    }
  }
}

TEST(MotionRule, NamesTheAxisAndTheSpanOfTheWorstChange) {
  const std::vector<AxisStep> reversal = StepsOf({{0.2, 5, 5}, {0.2, -5, -5}});
  const std::vector<AxisStep> cruise = StepsOf({{0.4, kJump, kJump}});
  const bench::RuleFigures figures = bench::WorstSpeedChanges({cruise, reversal, {}}, kRules);
  for (const bench::SpanWorst &worst : figures) {
    EXPECT_EQ(worst.axis, 1);
    EXPECT_LT(worst.fromSeconds, 0.2);
    EXPECT_GT(worst.fromSeconds + worst.span, 0.2);
  }
}

// Steps due from 0.15 s on, held up and then made at once at 0.16 s: misread as a stop and a
// burst, unless the stretch is named as disturbed.
TEST(MotionRule, LeavesOutSpeedsMeasuredNearADisturbance) {
  std::vector<AxisStep> steps = StepsOf({{0.3, kJump, kJump}});
  double lastOnTime = 0;
  for (AxisStep &step : steps) {
    if (step.seconds < 0.15) {
      lastOnTime = step.seconds;
    } else if (step.seconds < 0.16) {
      step.seconds = 0.16;
    }
  }
  const auto worst = [&](std::vector<bench::Disturbance> disturbances) {
    return bench::WorstSpeedChanges({steps, {}, {}}, kRules, std::move(disturbances))[0].ratio;
  };
  EXPECT_GT(worst({}), 1);
  EXPECT_NEAR(worst({{lastOnTime, 0.16}}), kJump / kAllowed[0], 0.03);
}

TEST(MotionRule, IsNoneWhenNothingMoved) {
  for (const bench::SpanWorst &worst : bench::WorstSpeedChanges({}, kRules)) {
    EXPECT_EQ(worst.ratio, 0);
    EXPECT_EQ(worst.axis, -1);
  }
}

// Patterns of the board's half-step table (entries 0, 1 and 2) and full-step table (entries 0 and
// 1, two half-steps apart).
constexpr std::uint8_t kHalf0 = 0x27;
constexpr std::uint8_t kHalf1 = 0x2D;
constexpr std::uint8_t kHalf2 = 0x1C;
constexpr std::uint8_t kHalf2Holding = 0x1E; // the " 20%" holding current at position 2
constexpr std::uint8_t kFull0 = 0x04;
constexpr std::uint8_t kFull1 = 0x00;

platform::SimMotor::State StandingAt(std::uint8_t pattern) {
  platform::SimMotor motor;
  motor.apply(pattern);
  return motor.state();
}

SimEvent Latch(std::int64_t ms, std::uint8_t axis, std::uint8_t pattern) {
  return {ms, SimEvent::Kind::latch, axis, pattern};
}

SimEvent Clock(std::int64_t ms, std::uint8_t axis, bool forward) {
  return {ms, SimEvent::Kind::clockEdge, axis, forward ? std::uint8_t{1} : std::uint8_t{0}};
}

std::vector<std::pair<double, bool>> Pairs(const std::vector<AxisStep> &steps) {
  std::vector<std::pair<double, bool>> pairs;
  for (const AxisStep &step : steps) {
    pairs.emplace_back(step.seconds, step.forward);
  }
  return pairs;
}

TEST(StepTrainsOf, ReadsStepsAndTheirWayFromLatchesAndClockEdges) {
  const std::vector<SimEvent> log = {
      Latch(10, 0, kHalf1),        Clock(11, 1, true),   Latch(12, 0, kHalf2),
      Clock(13, 1, false),         Latch(14, 0, kHalf2), Latch(15, 2, kFull1),
      Latch(16, 0, kHalf2Holding), Latch(17, 0, kHalf1), Latch(18, 2, kFull0),
  };
  const bench::StepTrains trains =
      bench::StepTrainsOf(log, 1000, {StandingAt(kHalf0), {}, StandingAt(kFull0)});
  using Expected = std::vector<std::pair<double, bool>>;
  EXPECT_EQ(Pairs(trains[0]), (Expected{{0, true}, {0.002, true}, {0.007, false}}));
  EXPECT_EQ(Pairs(trains[1]), (Expected{{0.001, true}, {0.003, false}}));
  EXPECT_EQ(Pairs(trains[2]), (Expected{{0.005, true}, {0.008, false}}));
}

TEST(StepTrainsOf, TakesTheFirstLatchOfAMotorNeverEnergizedAsWhereItStands) {
  const std::vector<SimEvent> log = {Latch(0, 0, kHalf0), Latch(1, 0, kHalf1)};
  const bench::StepTrains trains = bench::StepTrainsOf(log, 1000, {});
  using Expected = std::vector<std::pair<double, bool>>;
  EXPECT_EQ(Pairs(trains[0]), (Expected{{0.001, true}}));
}

} // namespace
