// vektorfahrt.cpp - the vector move: three axes along a straight line in step space, with a
// linear frequency ramp at both ends, every step timed by a busy wait on the counter.
//
// Prepare, then step. PlanVektorfahrt picks the lead axis, clamps and computes the ramp in
// extended precision; the step loop then does only what each step needs.
//
// Frequency over the lead axis's steps (s = startFreq, a = arbeitsFreq, r = rampSteps):
//
//   a |         ____________________
//     |        /                    \          each ramp step adds or takes Steilheit,
//     |      /                        \        (a - s) / r, computed before r is cut
//     |    /                            \      to N / 2 for a move too short for both
//   s |__/                                \__  ramps: such a move turns below a.
//     +---------------------------------------> step k
//      1    r                        N-r    N
//
// The second and third axis start their accumulators at their own count c and add c on every
// lead step; each overflow past N is one step. So with N = 10, c = 3 steps at lead steps 3, 6
// and 9: the line is drawn evenly, and every axis makes exactly its count.
#include "lpt.h"
#include "trace.h"

#include "platform/counter.h"
#include "platform/error_box.h"

#include <algorithm>
#include <array>
#include <limits>

namespace lpt {

MoveProgress moveProgress;

namespace {

// The ramp's figures (44 ramp steps for 300, 900 and 50 ms, say) need the x87 extended format.
static_assert(std::numeric_limits<long double>::digits == 64,
              "long double must have a 64-bit significand");

constexpr std::int64_t kLateDivisor = 100000; // a step more than 10 us behind its time is late

std::atomic<int> stopRequest{0};
MoveReport report{};

AxisMotion MotionOf(Axis axis, std::int32_t steps) {
  const auto bits = static_cast<std::uint32_t>(steps);
  // Two's complement magnitude: the most negative count gives 2^31.
  return steps >= 0 ? AxisMotion{axis, true, bits} : AxisMotion{axis, false, 0U - bits};
}

// Lead by unsigned magnitude: x wins every tie, y a tie with z; z leads only when larger than
// both. The others follow in x, y, z order.
void ChooseLead(const std::array<AxisMotion, 3> &axes, VektorPlan &plan) {
  const Axis lead = LeadAxisOf(axes[xAxis].count, axes[yAxis].count, axes[zAxis].count);
  plan.lead = axes[lead];
  plan.second = axes[lead == xAxis ? yAxis : xAxis];
  plan.third = axes[lead == zAxis ? yAxis : zAxis];
  plan.leadCount = plan.lead.count;
}

void ClampFrequencies(VektorPlan &plan) {
  plan.startFreq = std::clamp(plan.startFreq, kMinFreq, kMaxFreq);
  plan.arbeitsFreq = std::clamp(plan.arbeitsFreq, kMinFreq, kMaxFreq);
  plan.rampenLaenge = std::clamp(plan.rampenLaenge, 0, kMaxRampMs);
  plan.arbeitsFreq = std::max(plan.arbeitsFreq, plan.startFreq);
}

// rampSteps = (rampenLaenge * 0.001) / ((1/s - 1/a) * 0.5), each operation rounded to the
// 64-bit significand, only the final conversion truncated. 300, 900 and 50 ms lands just
// below 45 this way and gives 44.
void ComputeRamp(VektorPlan &plan) {
  plan.rampSteps = 0;
  plan.Steilheit = 0.0;
  if (plan.startFreq != plan.arbeitsFreq) {
    const long double inverseStart = 1.0L / plan.startFreq;
    const long double inverseWork = 1.0L / plan.arbeitsFreq;
    const long double halfDifference = (inverseStart - inverseWork) * 0.5L;
    const long double seconds = plan.rampenLaenge * 0.001L;
    // At most about 5e11 for the clamped inputs: fits 64 bits, of which the low 32 are kept.
    plan.rampSteps =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds / halfDifference));
    if (plan.rampSteps != 0) {
      plan.Steilheit = static_cast<double>(
          static_cast<long double>(plan.arbeitsFreq - plan.startFreq) / plan.rampSteps);
    }
  }
  // A move too short for both ramps turns halfway; the slope stays as computed.
  if (static_cast<std::uint32_t>(2U * plan.rampSteps) > plan.leadCount) {
    plan.rampSteps = plan.leadCount / 2;
  }
}

// One axis step in phase-pattern output: the phase index moves one place, with wrap-around
// (an index left above maxPhase by a change of step mode comes back in range), and the
// pattern at the new index is latched with the axis's select bits.
void PhaseStep(const AxisMotion &motion) {
  std::uint8_t &index = LptState.phaseIndex[motion.axis];
  if (motion.forward != AxisSenseOf(motion.axis).reversed) {
    ++index;
    index = index > maxPhase ? 0 : index;
  } else {
    --index;
    index = index > maxPhase ? maxPhase : index;
  }
  lastOutValue = runPattern[index] + kAxisSelect[motion.axis];
  WriteLatched(lastOutValue);
}

// One axis step in clock/direction output: direction first, then the clock goes up.
void ClockStep(const AxisMotion &motion) {
  SetDataBits(dirBit[motion.axis], motion.forward != AxisSenseOf(motion.axis).reversed ? 1 : 0);
  SetDataBits(clockBit[motion.axis], 1);
}

template <bool kPhaseOutput> void AxisStep(const AxisMotion &motion) {
  if constexpr (kPhaseOutput) {
    PhaseStep(motion);
  } else {
    ClockStep(motion);
  }
}

// Steps made by a following axis after `leadSteps` lead steps, signed by its direction.
std::int64_t FollowerSteps(const AxisMotion &motion, std::uint32_t leadSteps,
                           std::uint64_t lapOfN) {
  const auto steps = static_cast<std::int64_t>(FollowerStepsAfter(motion.count, lapOfN, leadSteps));
  return motion.forward ? steps : -steps;
}

// A second or third axis: it steps when its accumulator overflows past N.
template <bool kPhaseOutput>
void StepIfDue(const AxisMotion &motion, std::uint64_t &akku, std::uint64_t lapOfN) {
  if (FollowerStepDue(akku, motion.count, lapOfN)) {
    AxisStep<kPhaseOutput>(motion);
  }
}

// Clock/direction output: every clock line falls half a period into the step.
void LowerClocks(std::int32_t period) {
  WaitTicks(period / 2);
  LowerClockLines();
}

// The rest of the step's period after its work, counted from the step's start.
void WaitOutPeriod(std::int64_t stepStart, std::int32_t period) {
  const std::int32_t elapsed = platform::tickDifference(platform::readCounter(), stepStart);
  WaitTicks(static_cast<std::int32_t>(static_cast<std::uint32_t>(period) -
                                      static_cast<std::uint32_t>(elapsed)));
}

// What the step loop carries from step to step besides its counters: the bookkeeping for the
// move report and the displays, and the operator's stop request.
struct StepLoop {
  explicit StepLoop(const VektorPlan &movePlan)
      : plan(movePlan), secondAkku(movePlan.second.count), thirdAkku(movePlan.third.count),
        SAkku(movePlan.leadCount), aktFreq(movePlan.startFreq),
        lateTolerance(counterFrequency / kLateDivisor) {
    moveProgress.leadCount.store(plan.leadCount, std::memory_order_relaxed);
  }

  // Lateness against the step before (64 bits, so a stall of seconds is reported as long as it
  // was) and the progress for displays; done inside the step's timed part.
  void recordStep(std::int64_t stepStart, std::int32_t period) {
    if (SAkku + 1 < plan.leadCount) {
      const std::int64_t late = stepStart - previousStart - previousPeriod;
      report.lateSteps += late > lateTolerance ? 1 : 0;
      report.maxLateTicks = std::max(report.maxLateTicks, late);
    }
    previousStart = stepStart;
    previousPeriod = period;
    moveProgress.leadStepsDone.store(plan.leadCount - SAkku - skippedOnRequest,
                                     std::memory_order_relaxed);
    moveProgress.aktFreq.store(aktFreq, std::memory_order_relaxed);
  }

  // The ramp; ramping down on request, SAkku 0 takes its falling branch.
  void advanceFrequency() {
    aktFreq = NextStepFrequency(plan, rampingDownOnRequest ? 0 : SAkku, aktFreq);
  }

  // An operator's request: "now" ends the move after this step; "ramp down" shortens it to as
  // many steps as the ramp has risen so far, once.
  void takeStopRequest() {
    const StopRequest request = PendingStop();
    if (request == StopRequest::none) {
      return;
    }
    stoppedByOperator = true;
    const std::uint32_t before = SAkku;
    if (request == StopRequest::now) {
      SAkku = 0;
    } else if (!rampingDownOnRequest) {
      rampingDownOnRequest = true;
      SAkku = std::min({SAkku, plan.leadCount - SAkku, plan.rampSteps});
    }
    skippedOnRequest += before - SAkku;
  }

  // What the move did, into the move report; true when the operator ended it.
  bool finish(std::uint64_t lapOfN) const {
    const std::uint32_t leadSteps = plan.leadCount - SAkku - skippedOnRequest;
    report.axisSteps[plan.lead.axis] += plan.lead.forward ? leadSteps : -std::int64_t{leadSteps};
    report.axisSteps[plan.second.axis] += FollowerSteps(plan.second, leadSteps, lapOfN);
    report.axisSteps[plan.third.axis] += FollowerSteps(plan.third, leadSteps, lapOfN);
    report.stoppedByOperator = report.stoppedByOperator || stoppedByOperator;
    report.stoppedByInput = report.stoppedByInput || stop;
    return stoppedByOperator;
  }

  const VektorPlan &plan;
  std::uint64_t secondAkku;
  std::uint64_t thirdAkku;
  std::uint32_t SAkku;
  double aktFreq;
  bool stop = false;

private:
  std::int64_t lateTolerance;
  std::int64_t previousStart = 0;
  std::int32_t previousPeriod = 0;
  bool rampingDownOnRequest = false;
  bool stoppedByOperator = false;
  std::uint32_t skippedOnRequest = 0; // lead steps a stop request took off the count
};

// The step loop, one step in the order the board needs: counter, lead step, the other axes,
// the input, trace, period, clocks, bookkeeping, the wait, the ramp. Each period runs from the
// counter read at the top of its step, so the step's work is deducted from it.
// Returns true when an operator's stop request ended it.
template <bool kPhaseOutput> bool RunSteps(const VektorPlan &plan) {
  const std::uint64_t lapOfN = plan.leadCount;
  StepLoop loop(plan);
  while (loop.SAkku > 0 && !loop.stop) {
    const std::int64_t stepStart = platform::readCounter();
    AxisStep<kPhaseOutput>(plan.lead);
    --loop.SAkku;
    StepIfDue<kPhaseOutput>(plan.second, loop.secondAkku, lapOfN);
    StepIfDue<kPhaseOutput>(plan.third, loop.thirdAkku, lapOfN);
    loop.stop = StopConditionHolds(RefInputActive());
    if (LptState.traceOn) {
      TraceValues("  SAkku: %3d / aktFreq= %f", static_cast<int>(loop.SAkku), loop.aktFreq);
    }
    const std::int32_t period = StepPeriod(loop.aktFreq);
    if constexpr (!kPhaseOutput) {
      LowerClocks(period);
    }
    loop.recordStep(stepStart, period);
    WaitOutPeriod(stepStart, period);
    loop.advanceFrequency();
    loop.takeStopRequest();
  }
  return loop.finish(lapOfN);
}

} // namespace

Axis LeadAxisOf(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
  if (x >= y) {
    return x >= z ? xAxis : zAxis;
  }
  return y >= z ? yAxis : zAxis;
}

std::uint64_t FollowerStepsAfter(std::uint64_t count, std::uint64_t leadCount,
                                 std::uint64_t leadSteps) {
  // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): the lead's count is above 0
  const std::uint64_t laps = (leadSteps + 1) / leadCount;
  const std::uint64_t over = (leadSteps + 1) % leadCount;
  return count * laps + count * over / leadCount - count / leadCount;
}

VektorPlan PlanVektorfahrt(std::int32_t xStep, std::int32_t yStep, std::int32_t zStep,
                           std::int32_t startFreq, std::int32_t arbeitsFreq,
                           std::int32_t rampenLaenge) {
  VektorPlan plan{};
  ChooseLead({MotionOf(xAxis, xStep), MotionOf(yAxis, yStep), MotionOf(zAxis, zStep)}, plan);
  plan.startFreq = startFreq;
  plan.arbeitsFreq = arbeitsFreq;
  plan.rampenLaenge = rampenLaenge;
  if (plan.leadCount == 0) {
    return plan;
  }
  ClampFrequencies(plan);
  ComputeRamp(plan);
  return plan;
}

double NextStepFrequency(const VektorPlan &plan, std::uint32_t SAkku, double aktFreq) {
  // The sum is formed in extended precision and then stored as a double.
  if (plan.leadCount - plan.rampSteps <= SAkku) {
    return static_cast<double>(static_cast<long double>(aktFreq) +
                               static_cast<long double>(plan.Steilheit));
  }
  if (SAkku <= plan.rampSteps) {
    return static_cast<double>(static_cast<long double>(aktFreq) -
                               static_cast<long double>(plan.Steilheit));
  }
  return aktFreq;
}

std::int32_t StepPeriod(double aktFreq) {
  const long double ticks =
      static_cast<long double>(counterFrequency) / static_cast<long double>(aktFreq);
  return static_cast<std::int32_t>(static_cast<std::int64_t>(ticks));
}

std::uint8_t Vektorfahrt(std::uint8_t outputMode, std::int32_t xStep, std::int32_t yStep,
                         std::int32_t zStep, std::int32_t startFreq, std::int32_t arbeitsFreq,
                         std::int32_t rampenLaenge) {
  if (outputMode == 0 && !LptState.schrittbetriebSet) {
    platform::showErrorBox("Schrittbetrieb einstellen!");
    return 0;
  }
  if (LptState.traceOn) {
    TraceValues("xStep: %d  yStep: %d  zStep: %d", xStep, yStep, zStep);
  }
  const VektorPlan plan =
      PlanVektorfahrt(xStep, yStep, zStep, startFreq, arbeitsFreq, rampenLaenge);
  if (plan.leadCount == 0) {
    return 0;
  }
  if (LptState.traceOn) {
    TraceValues("  SFreq: %d / AFreq: %d", plan.startFreq, plan.arbeitsFreq);
    TraceValues("  steps: %d / Steilheit: %f", static_cast<int>(plan.rampSteps), plan.Steilheit);
    TraceEmpty();
  }
  const bool stopped = outputMode == 0 ? RunSteps<true>(plan) : RunSteps<false>(plan);
  return stopped ? 1 : 0;
}

bool StopConditionHolds(bool inputActive) {
  return (LptState.stopOnInput && inputActive) || (LptState.stopWhenActive && inputActive) ||
         (LptState.stopWhenInactive && !inputActive);
}

void StepAxis(std::uint8_t outputMode, Axis axis, bool forward) {
  const AxisMotion motion{axis, forward, 1};
  if (outputMode == 0) {
    PhaseStep(motion);
  } else {
    ClockStep(motion);
  }
}

void LowerClockLines() {
  SetDataBits(clockBit[xAxis], 0);
  SetDataBits(clockBit[yAxis], 0);
  SetDataBits(clockBit[zAxis], 0);
}

void RequestStop(StopRequest request) {
  stopRequest.store(static_cast<int>(request), std::memory_order_relaxed);
}

StopRequest PendingStop() {
  return static_cast<StopRequest>(stopRequest.load(std::memory_order_relaxed));
}

void ClearStopRequest() {
  RequestStop(StopRequest::none);
}

void ResetMoveReport() {
  report = MoveReport{};
}

const MoveReport &LastMoveReport() {
  return report;
}

} // namespace lpt
