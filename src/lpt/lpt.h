// lpt.h - the controller driver: process-wide state, port primitives, step patterns,
// holding current and the diagnostic trace. Plain functions over process-wide state; the
// window's thread configures, the motion worker moves, never both at once, so nothing locks.
#pragma once

#include "platform/status_pins.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace lpt {

// Axis indices into phaseIndex, clockBit and dirBit.
enum Axis : std::uint8_t { xAxis = 0, yAxis = 1, zAxis = 2 };

// Status register lines, as masks for SampleStatusBit (a true sample means the pin was high):
// input E1, and the reference input's (line 7 in both wirings, 5 and 6 too in the three-line one).
inline constexpr std::int32_t kE1Line = platform::StatusMask(platform::kE1StatusLine);
inline constexpr std::int32_t kRefLine5 = platform::StatusMask(5);
inline constexpr std::int32_t kRefLine6 = platform::StatusMask(6);
inline constexpr std::int32_t kRefLine7 = platform::StatusMask(platform::kSingleReferenceLine);
// Control register bit 1: the operator's output line on pin 14 (inverted by the port).
inline constexpr std::int32_t kPin14 = 0x02;

// What a vector move clamps its frequencies (steps per second) and ramp (milliseconds) to.
inline constexpr std::int32_t kMinFreq = 1;
inline constexpr std::int32_t kMaxFreq = 64000;
inline constexpr std::int32_t kMaxRampMs = 60000;

// Axis select bits 6-7 of the latch byte: 00 x, 01 y, 10 z (11 addresses no latch).
inline constexpr std::uint32_t kAxisSelect[3] = {0x00, 0x40, 0x80};

// The driver state record: ten one-byte switches and indices. A switch is on when non-zero;
// setters store the byte they are given.
struct LptStateRecord {
  std::uint8_t traceOn;
  std::uint8_t schrittbetriebSet; // a step mode has been configured
  std::uint8_t stopOnInput;       // a move ends after a step that sees the input active
  std::uint8_t stopWhenActive;    // as stopOnInput, set by the reference run
  std::uint8_t stopWhenInactive;  // a move ends after a step that sees the input inactive
  std::uint8_t refSingleInput;    // on: status line 7 alone; off: lines 5, 6 and 7
  std::uint8_t refHighActive;     // polarity of the reference input
  std::uint8_t phaseIndex[3];     // x, y, z position in the phase tables
};
static_assert(sizeof(LptStateRecord) == 10);

extern LptStateRecord LptState;

// Register addresses: base, base + 1, base + 2 (16-bit arithmetic). 0 until SetPortAddress.
extern std::uint16_t portData;
extern std::uint16_t portStatus;
extern std::uint16_t portControl;

extern std::uint32_t portValue;       // every port read lands here
extern std::uint32_t lastOutValue;    // the latch byte last handed to WriteLatched
extern std::int64_t counterFrequency; // counter ticks per second, set by TimerOpen

// Phase tables of the step mode in force (all 0 until SetSchrittbetrieb), and the
// clock/direction masks of the data register.
extern std::uint8_t maxPhase;
extern std::uint32_t runPattern[8];
extern std::uint32_t holdPattern[8];
extern std::uint32_t clockBit[3];
extern std::uint32_t dirBit[3];

// Port access, counter, registers.
bool LptOpen();
void LptClose();
bool TimerOpen();
void SetPortAddress(const char *text);
void SetRefInput(std::uint8_t singleLine, std::uint8_t highActive);
void SetStopOnInput(std::uint8_t on);
void SetControlBit(std::int32_t mask, std::int32_t level);
void SetDataBits(std::uint32_t mask, std::uint32_t on);
bool SampleStatusBit(std::int32_t mask);
void WaitTicks(std::int32_t ticks);
void WriteLatched(std::uint32_t value);
// Counter ticks a latched write holds its strobe: how much later each axis of a step is latched
// than the one before it.
std::int64_t LatchTicks();

// Step patterns and holding current. The holding current has levels 0 to kHoldingLevels - 1,
// each a set of holding patterns; SetSchrittbetrieb refuses any other.
inline constexpr std::size_t kHoldingLevels = 3;
void SetAxisBits(std::uint8_t variant);
void SetSchrittbetrieb(std::int32_t stepMode, std::int32_t level);
void OutputRuhestrom(std::uint8_t zFlag);

// Switch inputs and waits.
bool RefInputActive();
void WaitForE1(std::uint8_t enabled);
void WaitInputSettle(std::int32_t count);

// One axis of a vector move: its direction and the magnitude of its step count.
struct AxisMotion {
  Axis axis;
  bool forward;
  std::uint32_t count;
};

// A vector move prepared for stepping: the lead axis steps every period, the second and third
// when their accumulators overflow; frequencies and ramp clamped, the ramp computed.
// When leadCount is 0 nothing past the axes is filled in.
struct VektorPlan {
  AxisMotion lead;
  AxisMotion second;
  AxisMotion third;
  std::uint32_t leadCount; // N
  std::int32_t startFreq;
  std::int32_t arbeitsFreq;
  std::int32_t rampenLaenge;
  std::uint32_t rampSteps;
  double Steilheit;
};

// The lead axis of a move of these step counts: the most steps; x wins every tie, y a tie with z.
Axis LeadAxisOf(std::uint64_t x, std::uint64_t y, std::uint64_t z);

// The rule by which an axis follows the lead (Bresenham): its accumulator starts at its own count,
// gains the count on every lead step, and every overflow past the lead's count is one step. True
// when this lead step is one of its steps. 64 bits: a count of 2^31 would overflow 32.
inline bool FollowerStepDue(std::uint64_t &akku, std::uint64_t count, std::uint64_t leadCount) {
  akku += count;
  if (akku >= leadCount) {
    akku -= leadCount;
    return true;
  }
  return false;
}

// The steps such an axis of `count` has made after `leadSteps` of the lead's `leadCount` (above
// 0): count (leadSteps + 1) / leadCount - count / leadCount, without overflow below 2^32.
std::uint64_t FollowerStepsAfter(std::uint64_t count, std::uint64_t leadCount,
                                 std::uint64_t leadSteps);

VektorPlan PlanVektorfahrt(std::int32_t xStep, std::int32_t yStep, std::int32_t zStep,
                           std::int32_t startFreq, std::int32_t arbeitsFreq,
                           std::int32_t rampenLaenge);
// The frequency of the step after the one that left `SAkku` lead steps to go.
double NextStepFrequency(const VektorPlan &plan, std::uint32_t SAkku, double aktFreq);
// Counter ticks of one step at `aktFreq`.
std::int32_t StepPeriod(double aktFreq);

namespace detail {

// The walk over the plan's lead steps as the step loop's ramp makes them: visit(aktFreq, steps)
// for each step, or with kWholeCruise for the steps between the ramps, where the frequency holds,
// in one call once a step has led into them. False from the visitor ends the walk.
template <bool kWholeCruise, typename Visit> void WalkPlan(const VektorPlan &plan, Visit visit) {
  double aktFreq = plan.startFreq;
  for (std::uint32_t SAkku = plan.leadCount; SAkku > 0;) {
    if (!visit(aktFreq, std::uint32_t{1})) {
      return;
    }
    --SAkku;
    aktFreq = NextStepFrequency(plan, SAkku, aktFreq);
    if constexpr (kWholeCruise) {
      if (SAkku > plan.rampSteps && SAkku < plan.leadCount - plan.rampSteps) {
        const std::uint32_t cruise = SAkku - plan.rampSteps;
        if (!visit(aktFreq, cruise)) {
          return;
        }
        SAkku -= cruise;
        aktFreq = NextStepFrequency(plan, SAkku, aktFreq);
      }
    }
  }
}

// A visitor's call; one that returns nothing goes on.
template <typename Visit, typename... Args> bool GoesOn(Visit &visit, Args... args) {
  if constexpr (std::is_same_v<decltype(visit(args...)), bool>) {
    return visit(args...);
  } else {
    visit(args...);
    return true;
  }
}

} // namespace detail

// Calls visit(aktFreq) for every lead step the plan makes when nothing stops it, in order; a
// visitor that returns bool ends the walk by returning false.
template <typename Visit> void ForEachPlannedStep(const VektorPlan &plan, Visit visit) {
  detail::WalkPlan<false>(
      plan, [&visit](double aktFreq, std::uint32_t) { return detail::GoesOn(visit, aktFreq); });
}

// As ForEachPlannedStep, but visit(aktFreq, steps) takes the cruise between the ramps as one run
// of steps, so that a walk over a long move costs no more than its ramps; every other call is
// one step.
template <typename Visit> void ForEachPlannedRun(const VektorPlan &plan, Visit visit) {
  detail::WalkPlan<true>(plan, [&visit](double aktFreq, std::uint32_t steps) {
    return detail::GoesOn(visit, aktFreq, steps);
  });
}

// The pieces of a step, for step loops beside the vector move (a job's continuous path):
// one step of one axis as the output mode makes it (phase pattern latched, or direction and
// clock raised); all clock lines low again; and whether the stop flags end motion after a step
// that read the reference input as `inputActive`.
void StepAxis(std::uint8_t outputMode, Axis axis, bool forward);
void LowerClockLines();
bool StopConditionHolds(bool inputActive);

// An operator's request to end a running move early, for tools that offer one (the window
// offers none; unused, it changes nothing). Async-signal-safe.
enum class StopRequest : int { none = 0, rampDown = 1, now = 2 };
void RequestStop(StopRequest request);
StopRequest PendingStop();
void ClearStopRequest();

// What the vector moves since the last ResetMoveReport did; read once they are over.
struct MoveReport {
  std::int64_t axisSteps[3]; // steps made per axis, negative backward
  std::uint32_t lateSteps;   // lead steps that began more than 10 us after their planned time
  std::int64_t maxLateTicks; // the largest such delay, in counter ticks
  bool stoppedByOperator;
  bool stoppedByInput; // a stop flag's condition on the reference input ended a move
};
void ResetMoveReport();
const MoveReport &LastMoveReport();

// The move under way, for a progress display on another thread.
struct MoveProgress {
  std::atomic<std::uint32_t> leadCount{0};
  std::atomic<std::uint32_t> leadStepsDone{0};
  std::atomic<double> aktFreq{0.0};
};
extern MoveProgress moveProgress;

// The stage of the reference run under way, for a display on another thread.
enum class ReferenzStage : std::uint8_t { none, releaseAll, release, search, backOff, offset };
extern std::atomic<ReferenzStage> referenzStage;

// Moves the three axes together by their signed step counts. Returns 0, or 1 when an
// operator's stop request ended it (which also ends a reference run's further moves).
std::uint8_t Vektorfahrt(std::uint8_t outputMode, std::int32_t xStep, std::int32_t yStep,
                         std::int32_t zStep, std::int32_t startFreq, std::int32_t arbeitsFreq,
                         std::int32_t rampenLaenge);
// Homes one axis ('x', 'y', 'z', either case) against the reference switch.
void Referenzfahrt(std::uint8_t outputMode, char axis, std::int32_t refOffset,
                   std::int32_t startFreq, std::int32_t refFreq, std::int32_t rampenLaenge);

// How a machine drives one axis, for tools that know the machine (the window leaves the
// defaults): whether its motor turns the other way (every step of the axis is made backward,
// and a step counted forward is one the motor makes backward), the direction its reference run
// searches the switch in (-1, the default, or +1; the release, back-off and offset go the other
// way), how many steps each move of the run may take at most, and whether a move that takes them
// all ends the run (the window's runs go on with their next move).
struct AxisSense {
  bool reversed = false;
  std::int8_t homeDirection = -1;
  std::int32_t searchLimit = 5'000'000;
  bool givesUpAtLimit = false;
};
void SetAxisSense(Axis axis, const AxisSense &sense);
const AxisSense &AxisSenseOf(Axis axis);

// How the last reference run ended: as it should; by the operator's stop; or by a move that took
// its whole limit: the search found no switch, or the switch did not release (the first such
// move; a run whose axis gives up at its limit moves no further then).
enum class ReferenzEnd : std::uint8_t { done, stopped, noSwitch, noRelease };
ReferenzEnd LastReferenzEnd();

} // namespace lpt
