// motion_rule.h - whether the motion the board made obeys the machine's rule, judged from its
// steps alone: over any span of time W, an axis's speed changes by at most its acceleration
// times W plus one start-frequency jump, so jumps at corners must not add up within a span.
// It knows nothing of the planner, so that it judges what was done rather than what was meant.
#pragma once

#include "platform/sim_board.h"

#include <array>
#include <span>
#include <vector>

namespace bench {

// One step of an axis: when (seconds since the log's first event) and which way.
struct AxisStep {
  double seconds = 0;
  bool forward = true;
};
using StepTrains = std::array<std::vector<AxisStep>, platform::kAxes>;

// Each axis's steps in the board's log, whose time stamps count `ticksPerSecond`. A clock edge
// is a step its way; a latch is a step when it turns its motor, the way it turns it, however
// far (a full step moves two half-steps, and is one step). `motorsBefore` are the motors as
// they stood before the log's first event: a latch that only changes the holding current is no
// step, and the first latch of a motor that was never energized only tells where it stands.
StepTrains StepTrainsOf(std::span<const platform::SimEvent> log, double ticksPerSecond,
                        const std::array<platform::SimMotor::State, platform::kAxes> &motorsBefore);

// What the rule allows one axis.
struct AxisRule {
  double stepsPerMm = 0;
  double acceleration = 0; // mm/s^2
  double jumpSpeed = 0;    // mm/s: its start frequency
};
using AxisRules = std::array<AxisRule, platform::kAxes>;

// The spans the rule is judged over, in seconds.
inline constexpr std::array<double, 4> kRuleSpans = {0.010, 0.020, 0.050, 0.100};

// An axis's speed at time t is its mean speed over the stretch [t - T/2, t + T/2], T = 5 ms,
// from its position, which passes the middle between two steps when the step is taken and moves
// evenly from one such crossing to the next: exact at any constant speed; where the axis
// reverses it turns on the step between the two crossings, halfway in time. Steps further apart
// than T are two moves with the axis standing in between: each move starts half a step before
// its first crossing and ends half a step after its last, at the speed of its first and last
// interval (a lone step takes T). So a crawl slower than one step per T reads as single steps,
// at most 1 / T steps/s each: 2.5 mm/s at 80 steps/mm. A mean never changes more over a span than
// the speed it is taken of, so measured motion that obeys the rule still obeys it.
inline constexpr double kSpeedStretch = 0.005;

// A point the axis's position passes: its position (steps from where it stood first) at a time.
struct PositionKnot {
  double seconds;
  double position;
};

// An axis's speed, as measured from its steps (see kSpeedStretch).
class MeasuredSpeed {
public:
  explicit MeasuredSpeed(const std::vector<AxisStep> &steps);

  bool Moves() const { return !knots_.empty(); }
  // Steps/s: the mean over the stretch around `seconds`.
  double At(double seconds) const;
  // Where the position bends; the speed's bends lie a half-stretch either side.
  const std::vector<PositionKnot> &Knots() const { return knots_; }

private:
  double PositionAt(double seconds) const;

  std::vector<PositionKnot> knots_;
};

// A stretch of time in which the board's steps show the machine that ran them rather than the
// motion: a step in it came off its planned time. The position drawn through it, up to the
// crossings on either side, may be misread, and so may any speed whose stretch reaches there.
struct Disturbance {
  double from = 0;
  double to = 0;
};

// The largest change of any axis's speed over one span, as a share of what the rule allows
// over it: 1 or less obeys the rule.
struct SpanWorst {
  double span = 0;        // seconds
  double ratio = 0;       // 0 when no axis moved
  double fromSeconds = 0; // the change is from the speed here to the speed a span later
  int axis = -1;          // -1: no axis moved
};
using RuleFigures = std::array<SpanWorst, kRuleSpans.size()>;

// The worst change over each of kRuleSpans. A speed that a disturbance may have misread takes
// part in no change.
RuleFigures WorstSpeedChanges(const StepTrains &steps, const AxisRules &rules,
                              std::vector<Disturbance> disturbances = {});

} // namespace bench
