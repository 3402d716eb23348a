// vektorfahrt_test.cpp - the vector move: its plan, and what the simulated motors did.
#include "board_log.h"
#include "driver_fixture.h"

#include <gmock/gmock.h>

#include <climits>
#include <cmath>

namespace kdx620::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = platform::SimEvent::Kind;

// Walks the plan one step at a time and keeps each step's frequency in order; the run-wise walk
// and the timing checks further down are compared against this list.
std::vector<double> plannedFrequencies(const lpt::VektorPlan &plan) {
  std::vector<double> frequencies;
  lpt::ForEachPlannedStep(plan, [&](double aktFreq) { frequencies.push_back(aktFreq); });
  return frequencies;
}

// In every row rampSteps is work × rampMs / 1000 truncated (600 × 100 / 1000 = 60, 900 × 50 / 1000
// just under 45 gives 44), and the slope is (work − start) / rampSteps, or 0 with no ramp. A move
// shorter than two ramps has its ramp cut to steps / 2 rounded down (5 → 2, 4 → 2, 1 → 0) while
// the slope stays the uncut one.
TEST(PlanVektorfahrt, ComputesTheRampInExtendedPrecisionAndCutsItForShortMoves) {
  const struct {
    std::int32_t start, work, rampMs, steps;
    std::uint32_t rampSteps;
    double slope;
  } cases[] = {
      {200, 600, 100, 1000, 60, 400.0 / 60},
      {300, 900, 50, 1000, 44, 600.0 / 44}, // the quotient lands just below 45
      {200, 600, 1, 1000, 0, 0.0},          // 0.6 truncates to 0
      {200, 600, 2, 1000, 1, 400.0},
      {200, 600, 5, 10, 3, 400.0 / 3},
      {200, 600, 100, 5, 2, 400.0 / 60}, // cut from 60; the slope is kept
      {200, 600, 100, 4, 2, 400.0 / 60},
      {200, 600, 100, 1, 0, 400.0 / 60},
      {200, 600, 0, 1000, 0, 0.0},
      {600, 200, 100, 1000, 0, 0.0}, // working frequency raised to the start frequency
  };
  for (const auto &c : cases) {
    // Only x moves, so x leads and c.steps is the lead's count.
    const auto plan = lpt::PlanVektorfahrt(c.steps, 0, 0, c.start, c.work, c.rampMs);
    EXPECT_EQ(plan.rampSteps, c.rampSteps) << c.start << "/" << c.work << "/" << c.rampMs;
    EXPECT_DOUBLE_EQ(plan.Steilheit, c.slope) << c.start << "/" << c.work << "/" << c.rampMs;
  }
}

// The rows hold start to 1..64000 and the ramp to 0..60000. They raise work to at least the
// clamped start (−3 becomes 1, 100 becomes 200) and cap it at 64000, so the start is clamped
// before work is compared with it.
TEST(PlanVektorfahrt, ClampsFrequenciesAndRampInOrder) {
  const struct {
    std::int32_t start, work, rampMs;
    std::int32_t clampedStart, clampedWork, clampedRamp;
  } cases[] = {
      {0, 600, 100, 1, 600, 100},
      {-7, -3, 100, 1, 1, 100},
      {70000, 90000, 100, 64000, 64000, 100},
      {200, 100, -5, 200, 200, 0},
      {200, 600, 70000, 200, 600, 60000},
  };
  for (const auto &c : cases) {
    const auto plan = lpt::PlanVektorfahrt(10, 0, 0, c.start, c.work, c.rampMs);
    EXPECT_EQ(plan.startFreq, c.clampedStart);
    EXPECT_EQ(plan.arbeitsFreq, c.clampedWork);
    EXPECT_EQ(plan.rampenLaenge, c.clampedRamp);
  }
}

// The lead is the axis with the largest magnitude, x before y before z on a tie. The other two
// keep x, y, z order whatever their sizes: with 3, 3, 5, z leads and x comes before y. leadCount
// is unsigned, so INT_MIN's magnitude 2^31 fits.
TEST(PlanVektorfahrt, ChoosesTheLeadByMagnitudeWithXWinningTies) {
  const struct {
    std::int32_t x, y, z;
    lpt::Axis lead, second, third;
    std::uint32_t leadCount;
  } cases[] = {
      {5, 5, 5, lpt::xAxis, lpt::yAxis, lpt::zAxis, 5},
      {3, 5, 5, lpt::yAxis, lpt::xAxis, lpt::zAxis, 5},
      {3, 3, 5, lpt::zAxis, lpt::xAxis, lpt::yAxis, 5},
      {-7, 7, 0, lpt::xAxis, lpt::yAxis, lpt::zAxis, 7},
      {1, -2, 0, lpt::yAxis, lpt::xAxis, lpt::zAxis, 2},
      {INT_MIN, INT_MAX, 0, lpt::xAxis, lpt::yAxis, lpt::zAxis, 0x80000000U},
  };
  for (const auto &c : cases) {
    const auto plan = lpt::PlanVektorfahrt(c.x, c.y, c.z, 200, 600, 100);
    EXPECT_EQ(plan.lead.axis, c.lead) << c.x << "," << c.y << "," << c.z;
    EXPECT_EQ(plan.second.axis, c.second);
    EXPECT_EQ(plan.third.axis, c.third);
    EXPECT_EQ(plan.leadCount, c.leadCount);
    // The lead runs forward when its signed count is zero or positive.
    EXPECT_EQ(plan.lead.forward, (c.lead == lpt::xAxis   ? c.x
                                  : c.lead == lpt::yAxis ? c.y
                                                         : c.z) >= 0);
  }
}

// Ten steps with rampSteps 3 and slope 400/3. Steps 1 to 3 rise from 200, steps 4 to 7 hold 600,
// and steps 8 to 10 mirror the rise back down to 200.
TEST(PlannedProfile, RisesHoldsAndFallsAsTheRampSays) {
  const double s = 200;
  const double slope = 400.0 / 3;
  EXPECT_THAT(plannedFrequencies(lpt::PlanVektorfahrt(10, 0, 0, 200, 600, 5)),
              ElementsAre(s, ::testing::DoubleEq(s + slope), ::testing::DoubleEq(s + 2 * slope),
                          ::testing::DoubleEq(600), ::testing::DoubleEq(600),
                          ::testing::DoubleEq(600), ::testing::DoubleEq(600),
                          ::testing::DoubleEq(s + 2 * slope), ::testing::DoubleEq(s + slope),
                          ::testing::DoubleEq(s)));
}

// A cut ramp never reaches 600. With 5 steps the ramp of 2 rises to s + 2·slope and falls back to
// s. With 4 steps the fall stops one short of s. A single step is only the start frequency.
TEST(PlannedProfile, ShortMovesTurnBeforeTheWorkingFrequency) {
  const double s = 200;
  const double slope = 400.0 / 60;
  using ::testing::DoubleEq;
  EXPECT_THAT(plannedFrequencies(lpt::PlanVektorfahrt(5, 0, 0, 200, 600, 100)),
              ElementsAre(s, DoubleEq(s + slope), DoubleEq(s + 2 * slope), DoubleEq(s + slope),
                          DoubleEq(s)));
  EXPECT_THAT(plannedFrequencies(lpt::PlanVektorfahrt(4, 0, 0, 200, 600, 100)),
              ElementsAre(s, DoubleEq(s + slope), DoubleEq(s + 2 * slope), DoubleEq(s + slope)));
  EXPECT_THAT(plannedFrequencies(lpt::PlanVektorfahrt(1, 0, 0, 200, 600, 100)), ElementsAre(s));
  // rampMs 2 gives a ramp of one step with slope 400, so four steps are 200, 600, 600, 200.
  EXPECT_THAT(plannedFrequencies(lpt::PlanVektorfahrt(4, 0, 0, 200, 600, 2)),
              ElementsAre(s, 600, 600, s));
}

// Index 0 is the start, indices 1 to 60 climb, indices 61 to 939 cruise, and indices 940 to 999
// fall. The cruise equals the ramp's summed value one unit above 600, not 600 itself, and the last
// step lands just under 200.
TEST(PlannedProfile, TheDefaultMoveCarriesTheRoundingOfItsSums) {
  const auto frequencies = plannedFrequencies(lpt::PlanVektorfahrt(1000, 0, 0, 200, 600, 100));
  ASSERT_EQ(frequencies.size(), 1000U);
  for (std::size_t k = 1; k <= 60; ++k) {
    EXPECT_NEAR(frequencies[k - 1], 200 + static_cast<double>(k - 1) * 400.0 / 60, 1e-9) << k;
    EXPECT_NEAR(frequencies[1000 - k], 200 + static_cast<double>(k - 1) * 400.0 / 60, 1e-9) << k;
  }
  EXPECT_EQ(frequencies[60], 600.0000000000001);
  EXPECT_EQ(frequencies[939], 600.0000000000001);
  EXPECT_EQ(frequencies[999], 199.99999999999997);
}

// The walk in runs makes the same steps at the same frequencies as the walk a step at a time,
// with the whole cruise in one call; a visitor's false ends it there.
TEST(PlannedRuns, AreTheStepwiseWalkWithTheCruiseInOneCall) {
  // 1000 steps split into 1 start step, 60 ramp steps up to the cruise value, 879 cruise steps and
  // 60 down steps.
  const struct {
    std::int32_t steps, start, work, rampMs;
    std::size_t calls; // the start and the ramp up a step each, the cruise, the ramp down
  } cases[] = {
      {1000, 200, 600, 100, 1 + 60 + 1 + 60},
      {10, 200, 600, 5, 1 + 3 + 1 + 3},
      {5, 200, 600, 100, 5}, // turns on its ramp: no cruise
      {4, 200, 600, 100, 4},
      {1000, 600, 600, 100, 1 + 1}, // no ramp: the first step, then the rest at once
      {1, 200, 600, 100, 1},
      {0, 200, 600, 100, 0},
  };
  for (const auto &c : cases) {
    const auto plan = lpt::PlanVektorfahrt(c.steps, 0, 0, c.start, c.work, c.rampMs);
    std::vector<double> expanded;
    std::size_t calls = 0;
    // This visitor returns nothing, so the walk runs to the end. The one at 157 returns a bool and
    // can stop it.
    lpt::ForEachPlannedRun(plan, [&](double aktFreq, std::uint32_t steps) {
      expanded.insert(expanded.end(), steps, aktFreq);
      ++calls;
    });
    // Expanding each run by its count must give exactly the stepwise list, frequency for
    // frequency.
    EXPECT_THAT(expanded, ElementsAreArray(plannedFrequencies(plan))) << c.steps << "/" << c.start;
    EXPECT_EQ(calls, c.calls) << c.steps << "/" << c.start;
  }
  std::uint32_t walked = 0;
  lpt::ForEachPlannedRun(lpt::PlanVektorfahrt(1000, 0, 0, 200, 600, 100),
                         [&walked](double, std::uint32_t steps) {
                           walked += steps;
                           // Single-step runs, the start and each ramp step, go on. The first
                           // longer run, the 879-step cruise, is counted and then ends the walk,
                           // so 940 steps are walked and the ramp down never is.
                           return steps == 1;
                         });
  EXPECT_EQ(walked, 1U + 60U + 879U) << "the walk ends with the run that returned false";
}

// Each test here starts the driver on a fresh simulated board and turns on its event log, so latch
// times and axes can be read afterwards.
class Move : public DriverFixture {
protected:
  void SetUp() override {
    DriverFixture::SetUp();
    startUp();
    board->enableLog(1 << 16);
  }
  std::int64_t position(int axis) const { return board->position(axis); }
};

TEST_F(Move, TheWindowsDefaultMoveTurnsXAThousandHalfStepsOnTheRampsProfile) {
  // The leading 0 selects the phase-latch output these tests use; the clock/direction tests below
  // pass 1.
  lpt::Vektorfahrt(0, 1000, 0, 0, 200, 600, 100);

  EXPECT_EQ(position(0), 1000);
  EXPECT_EQ(position(1), 0);
  EXPECT_EQ(position(2), 0);
  EXPECT_EQ(board->lostSteps(), 0U);
  // Starting at index 0, 1000 forward steps through the eight-entry table end at 1000 mod 8 = 0.
  EXPECT_EQ(lpt::LptState.phaseIndex[0], 1000 % 8);
  // The time between two of the motor's steps is the planned period of the first of them,
  // give or take the few counter reads around the wait.
  const auto gaps = intervals(*board, 0, Kind::latch);
  const auto frequencies = plannedFrequencies(lpt::PlanVektorfahrt(1000, 0, 0, 200, 600, 100));
  ASSERT_EQ(gaps.size(), 999U);
  for (std::size_t k = 0; k < gaps.size(); ++k) {
    // The planned period is whole ticks, truncated. The 4-tick tolerance covers the counter reads
    // made around each wait.
    const auto planned = static_cast<std::int64_t>(kTicksPerSecond / frequencies[k]);
    EXPECT_NEAR(static_cast<double>(gaps[k]), static_cast<double>(planned), 4.0)
        << "step " << k + 1;
  }
  // The first gap is longer than the second because the second step already runs one slope faster
  // than 200 Hz.
  EXPECT_GT(gaps[0] - gaps[1], 150) << "the ramp rises from the first step";
}

TEST_F(Move, NegativeCountsStepBackward) {
  lpt::Vektorfahrt(0, -5, 0, 0, 200, 600, 100);
  EXPECT_EQ(position(0), -5);
  EXPECT_EQ(lpt::LptState.phaseIndex[0], 3); // 0 -> 7, 6, 5, 4, 3
}

TEST_F(Move, TheSecondAxisStepsWithLeadSteps3And6And9) {
  lpt::Vektorfahrt(0, 10, 3, 0, 200, 600, 100);
  // The second axis's three steps are spread over the lead's ten rather than taken at its start.
  EXPECT_THAT(leadStepsOf(*board, 0, 1), ElementsAre(3, 6, 9));
  EXPECT_EQ(position(0), 10);
  EXPECT_EQ(position(1), 3);
}

TEST_F(Move, TiesStepInLeadSecondThirdOrder) {
  const struct {
    std::int32_t x, y, z;
    std::vector<int> order; // axes latched in the first two steps
  } cases[] = {
      {5, 5, 5, {0, 1, 2, 0, 1, 2}},
      {3, 5, 5, {1, 0, 2, 1, 2}}, // lead y; x steps at lead steps 1, 3, 4
      {3, 3, 5, {2, 0, 1, 2}},
      {-7, 7, 0, {0, 1, 0, 1}},
  };
  for (const auto &c : cases) {
    // A fresh board per case, so positions and the latch log start from zero for each row.
    useBoard(platform::SimConfig{});
    startUp();
    board->enableLog(1024);
    lpt::Vektorfahrt(0, c.x, c.y, c.z, 200, 600, 100);
    const auto axes = latchedAxes(*board);
    ASSERT_GE(axes.size(), c.order.size());
    EXPECT_EQ(std::vector<int>(axes.begin(), axes.begin() + static_cast<long>(c.order.size())),
              c.order)
        << c.x << "," << c.y << "," << c.z;
    EXPECT_EQ(position(0), c.x);
    EXPECT_EQ(position(1), c.y);
    EXPECT_EQ(position(2), c.z);
  }
}

TEST_F(Move, LatchesYPatternsWith64AndZPatternsWith128) {
  recorder->accesses.clear();
  lpt::Vektorfahrt(0, 0, 1, 0, 200, 600, 100);
  lpt::Vektorfahrt(0, 0, 0, -1, 200, 600, 100);
  // Each one-step move writes one data byte: the phase pattern, plus 64 for y and 128 for z.
  EXPECT_THAT(recorder->writesTo(kBase), ElementsAre(0x2D + 64, 0x29 + 128));
  // lastOutValue keeps the byte written last, here z's.
  EXPECT_EQ(lpt::lastOutValue, 0x29U + 128);
}

TEST_F(Move, PhaseIndicesWrapAroundTheTable) {
  const struct {
    int stepMode;
    std::uint8_t index;
    std::int32_t steps;
    std::uint8_t after;
  } cases[] = {{0, 7, 1, 0}, {0, 0, -1, 7}, {1, 5, 1, 0}, {1, 5, -1, 3}};
  for (const auto &c : cases) {
    // The step mode is set before the index is forced, so the forced index is the one the step
    // starts from.
    lpt::SetSchrittbetrieb(c.stepMode, 1);
    lpt::LptState.phaseIndex[0] = c.index;
    recorder->accesses.clear();
    lpt::Vektorfahrt(0, c.steps, 0, 0, 200, 600, 100);
    EXPECT_EQ(lpt::LptState.phaseIndex[0], c.after);
    // A one-step move writes just the pattern at the index it ends on.
    EXPECT_THAT(recorder->writesTo(kBase), ElementsAre(lpt::runPattern[c.after]));
  }
}

TEST_F(Move, AMoveOfNothingEndsAtOnce) {
  recorder->accesses.clear();
  const std::int64_t before = counter.peek();
  // A move of nothing returns 0 with no port access and no counter read, so it neither latches nor
  // waits.
  EXPECT_EQ(lpt::Vektorfahrt(0, 0, 0, 0, 200, 600, 100), 0);
  EXPECT_TRUE(recorder->accesses.empty());
  EXPECT_EQ(counter.peek(), before);
}

TEST_F(Move, WithoutAStepModePhaseOutputIsRefusedAndTouchesNothing) {
  // Port and timer are open, but no step mode is set; the phase output refuses with a message box
  // and writes nothing.
  useBoard(platform::SimConfig{});
  ASSERT_TRUE(lpt::LptOpen());
  ASSERT_TRUE(lpt::TimerOpen());
  lpt::SetPortAddress("0xdf88");
  recorder->accesses.clear();
  EXPECT_EQ(lpt::Vektorfahrt(0, 10, 0, 0, 200, 600, 100), 0);
  EXPECT_THAT(boxes, ElementsAre("Schrittbetrieb einstellen!"));
  EXPECT_TRUE(recorder->accesses.empty());
}

TEST_F(Move, AStopThatHoldsAtTheFirstStepMakesOneStepAndWaitsItsFullPeriod) {
  board->setSwitchPosition(0, 10); // active where x stands
  const std::int64_t before = counter.peek();
  lpt::Vektorfahrt(0, 5, 5, 0, 200, 600, 100); // stopOnInput is on since the port choice
  EXPECT_EQ(position(0), 1);
  EXPECT_EQ(position(1), 1);
  const std::int64_t ticks = counter.peek() - before;
  // Between one and two 200 Hz periods: x and y each took their first step and waited its full
  // period before the stop.
  EXPECT_GT(ticks, kTicksPerSecond / 200);
  EXPECT_LT(ticks, 2 * kTicksPerSecond / 200);
}

// The driver times its steps in 32-bit tick differences; the report of lateness must not wrap.
TEST_F(Move, AStallOfMoreThan2To31TicksIsReportedAsLongAsItWas) {
  // 500 more counter reads into the move, the fake counter jumps by the stall.
  constexpr std::int64_t kStall = (std::int64_t{1} << 32) + 500; // wraps to 500 in 32 bits
  const std::size_t stallAt = recorder->reads + 500;             // some steps into the move
  recorder->onRead = [&](std::size_t reads) {
    if (reads == stallAt) {
      counter.advance(kStall);
    }
  };
  lpt::ResetMoveReport();
  // Start and working frequency both 1000 with no ramp make every period the same, so only the
  // stall can make a step late.
  lpt::Vektorfahrt(0, 20, 0, 0, 1000, 1000, 0);
  EXPECT_EQ(position(0), 20);
  // The lateness is counted in 64 bits, so it exceeds the stall less one period instead of reading
  // as about 500 ticks.
  EXPECT_GT(lpt::LastMoveReport().maxLateTicks, kStall - kTicksPerSecond / 1000);
  EXPECT_EQ(lpt::LastMoveReport().lateSteps, 1U);
}

TEST_F(Move, AnOperatorMoveEndsOnTheStepThatReachesTheSwitch) {
  board->setSwitchPosition(0, -10);
  // The move ends on the step that lands on the switch at −10, not before it.
  lpt::Vektorfahrt(0, -100, 0, 0, 200, 600, 100);
  EXPECT_EQ(position(0), -10);
}

TEST_F(Move, StopWhenInactiveEndsWhereTheSwitchReleases) {
  board->setSwitchPosition(0, 3);
  // x starts on the active switch at 0. Stopping on the active input is turned off and stopping on
  // its release is turned on, so the move ends at 4, one past the switch at 3.
  lpt::SetStopOnInput(0);
  lpt::LptState.stopWhenInactive = 1;
  lpt::Vektorfahrt(0, 100, 0, 0, 200, 600, 100);
  EXPECT_EQ(position(0), 4);
}

TEST_F(Move, TheMostNegativeCountRunsBackwardUntilStopped) {
  board->setSwitchPosition(0, -3);
  // Both counts have magnitude 2^31; x leads on the tie and y steps with it. The flat 64000 Hz
  // profile is cut short by the switch at −3.
  lpt::Vektorfahrt(0, INT_MIN, INT_MIN, 0, 64000, 64000, 0);
  EXPECT_EQ(position(0), -3);
  EXPECT_EQ(position(1), -3) << "a second axis of 2^31 steps keeps pace with the lead";
}

// A clock/direction board, opened and given a port with no step mode set, which this output does
// not need.
class ClockDirectionMove : public DriverFixture {
protected:
  void SetUp() override {
    platform::SimConfig config;
    config.drive = platform::SimDrive::clockdir;
    useBoard(config);
    ASSERT_TRUE(lpt::LptOpen());
    ASSERT_TRUE(lpt::TimerOpen());
    lpt::SetPortAddress("0xdf88"); // no step mode: clock/direction output needs none
    lpt::SetRefInput(1, 1);
  }
};

TEST_F(ClockDirectionMove, TheDecoderCountsEveryAxisStepInItsDirection) {
  lpt::Vektorfahrt(1, 10, -5, 3, 200, 600, 100);
  EXPECT_EQ(board->clockSteps(0), 10);
  EXPECT_EQ(board->clockSteps(1), -5);
  EXPECT_EQ(board->clockSteps(2), 3);
  // Clock output leaves the phase indices where they were, at 0.
  EXPECT_THAT(lpt::LptState.phaseIndex, ElementsAre(0, 0, 0));
  EXPECT_EQ(board->dataRegister(), 0x01 | 0x10) << "clocks low, directions as last set";
  // No message box: the missing step mode is no refusal here.
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ClockDirectionMove, ClocksFallHalfAPeriodIntoTheStep) {
  recorder->accesses.clear();
  lpt::Vektorfahrt(1, -1, 0, 0, 200, 200, 0);
  std::vector<PortAccess> dataWrites;
  // Only writes to the data register at kBase are kept; reads and other registers drop out.
  for (const auto &access : recorder->accesses) {
    if (access.kind == PortAccess::Kind::write && access.address == kBase) {
      dataWrites.push_back(access);
    }
  }
  // Direction down, clock up, then the three clocks cleared.
  ASSERT_EQ(dataWrites.size(), 5U);
  EXPECT_EQ(dataWrites[0].value, 0x00);
  EXPECT_EQ(dataWrites[1].value, 0x02);
  EXPECT_EQ(dataWrites[2].value, 0x00);
  // The clocks clear more than half of the 200 Hz period after the clock rose.
  EXPECT_GT(dataWrites[2].ticks - dataWrites[1].ticks, kTicksPerSecond / 200 / 2);
}

} // namespace
} // namespace kdx620::test
