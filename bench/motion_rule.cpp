// motion_rule.cpp - each axis's position as a line through its crossings, its speed as the mean
// over a stretch, and the largest change of that speed over each span.
//
// The position is piecewise linear in time, so the speed (a difference of two positions) and a
// change of speed (a difference of two speeds) are piecewise linear too: each change is largest
// at one of its bends, where one of its two speeds is measured a half-stretch from a knot of the
// position, or at the edge of a disturbed stretch. Those are the only times looked at.
#include "motion_rule.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace bench {
namespace {

using platform::SimEvent;

constexpr double kHalfStretch = kSpeedStretch / 2;
// Whether a latch turned its motor, and which way.
struct Turn {
  bool turned;
  bool forward;
};

Turn TurnOf(platform::SimMotor &motor, std::uint8_t pattern) {
  const std::int64_t before = motor.position();
  motor.apply(pattern);
  return {motor.position() != before, motor.position() > before};
}

// The stretches of time in which one axis's speed may be misread, merged where they overlap, in
// order of time: each disturbance widened to the crossings on either side of it, between which
// the position is drawn from the misplaced ones, and by the half-stretch a speed reaches.
class Misread {
public:
  Misread(const std::vector<Disturbance> &disturbances, const std::vector<PositionKnot> &knots);

  const std::vector<Disturbance> &Stretches() const { return stretches_; }
  bool At(double seconds) const {
    const auto after =
        std::upper_bound(stretches_.begin(), stretches_.end(), seconds,
                         [](double t, const Disturbance &stretch) { return t < stretch.to; });
    return after != stretches_.end() && after->from < seconds;
  }

private:
  std::vector<Disturbance> stretches_;
};

// `disturbances` in order of their starts.
Misread::Misread(const std::vector<Disturbance> &disturbances,
                 const std::vector<PositionKnot> &knots) {
  const auto knotBefore = [&](double seconds) {
    const auto at =
        std::lower_bound(knots.begin(), knots.end(), seconds,
                         [](const PositionKnot &knot, double t) { return knot.seconds < t; });
    return at == knots.begin() ? seconds : (at - 1)->seconds;
  };
  const auto knotAfter = [&](double seconds) {
    const auto at =
        std::upper_bound(knots.begin(), knots.end(), seconds,
                         [](double t, const PositionKnot &knot) { return t < knot.seconds; });
    return at == knots.end() ? seconds : at->seconds;
  };
  for (const Disturbance &disturbance : disturbances) {
    const Disturbance widened{knotBefore(disturbance.from) - kHalfStretch,
                              knotAfter(disturbance.to) + kHalfStretch};
    if (!stretches_.empty() && widened.from <= stretches_.back().to) {
      stretches_.back().to = std::max(stretches_.back().to, widened.to);
    } else {
      stretches_.push_back(widened);
    }
  }
}

// The worst change of one axis's speed over `span`, as a share of `allowed` (steps/s).
SpanWorst WorstOverSpan(const MeasuredSpeed &speed, int axis, double span, double allowed,
                        const Misread &misread) {
  SpanWorst worst{span, 0, 0, -1};
  const auto consider = [&](double from) {
    if (misread.At(from) || misread.At(from + span)) {
      return;
    }
    const double ratio = std::abs(speed.At(from + span) - speed.At(from)) / allowed;
    if (ratio > worst.ratio) {
      worst = {span, ratio, from, axis};
    }
  };
  // The changes whose first or second speed is measured at `at`.
  const auto considerAt = [&](double at) {
    consider(at);
    consider(at - span);
  };
  for (const PositionKnot &knot : speed.Knots()) {
    considerAt(knot.seconds - kHalfStretch);
    considerAt(knot.seconds + kHalfStretch);
  }
  for (const Disturbance &stretch : misread.Stretches()) {
    considerAt(stretch.from);
    considerAt(stretch.to);
  }
  return worst;
}

} // namespace

StepTrains
StepTrainsOf(std::span<const SimEvent> log, double ticksPerSecond,
             const std::array<platform::SimMotor::State, platform::kAxes> &motorsBefore) {
  std::array<platform::SimMotor, platform::kAxes> motors;
  for (std::size_t axis = 0; axis < motors.size(); ++axis) {
    motors[axis].restore(motorsBefore[axis]);
  }
  StepTrains trains;
  for (const SimEvent &event : log) {
    const Turn turn = event.kind == SimEvent::Kind::clockEdge
                          ? Turn{true, event.value != 0}
                          : TurnOf(motors[event.axis], event.value);
    if (turn.turned) {
      const double seconds = static_cast<double>(event.ticks - log.front().ticks) / ticksPerSecond;
      trains[event.axis].push_back({seconds, turn.forward});
    }
  }
  return trains;
}

MeasuredSpeed::MeasuredSpeed(const std::vector<AxisStep> &steps) {
  const auto gapAfter = [&](std::size_t index) {
    return index + 1 == steps.size() ||
           steps[index + 1].seconds - steps[index].seconds > kSpeedStretch;
  };
  double standing = 0; // where the axis stands before the step
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const double seconds = steps[index].seconds;
    const double way = steps[index].forward ? 1 : -1;
    const bool startsMove = index == 0 || gapAfter(index - 1);
    const bool endsMove = gapAfter(index);
    // A move's ends take half a step at the speed of its first and last interval.
    const double intervalBefore = startsMove ? kSpeedStretch : seconds - steps[index - 1].seconds;
    const double intervalAfter = endsMove ? kSpeedStretch : steps[index + 1].seconds - seconds;
    if (startsMove) {
      knots_.push_back({seconds - intervalAfter / 2, standing});
    } else if (steps[index - 1].forward != steps[index].forward) {
      // Between two crossings of one middle, the axis turned on the step between them.
      knots_.push_back({seconds - intervalBefore / 2, standing});
    }
    knots_.push_back({seconds, standing + way / 2});
    standing += way;
    if (endsMove) {
      knots_.push_back({seconds + intervalBefore / 2, standing});
    }
  }
}

double MeasuredSpeed::At(double seconds) const {
  return (PositionAt(seconds + kHalfStretch) - PositionAt(seconds - kHalfStretch)) / kSpeedStretch;
}

double MeasuredSpeed::PositionAt(double seconds) const {
  const auto after =
      std::upper_bound(knots_.begin(), knots_.end(), seconds,
                       [](double t, const PositionKnot &knot) { return t < knot.seconds; });
  if (after == knots_.begin()) {
    return knots_.front().position;
  }
  if (after == knots_.end()) {
    return knots_.back().position;
  }
  const PositionKnot &before = *(after - 1);
  const double share = (seconds - before.seconds) / (after->seconds - before.seconds);
  return before.position + share * (after->position - before.position);
}

RuleFigures WorstSpeedChanges(const StepTrains &steps, const AxisRules &rules,
                              std::vector<Disturbance> disturbances) {
  std::sort(disturbances.begin(), disturbances.end(),
            [](const Disturbance &a, const Disturbance &b) { return a.from < b.from; });
  RuleFigures figures{};
  for (std::size_t span = 0; span < kRuleSpans.size(); ++span) {
    figures[span].span = kRuleSpans[span];
  }
  for (std::size_t axis = 0; axis < steps.size(); ++axis) {
    const MeasuredSpeed speed(steps[axis]);
    if (!speed.Moves()) {
      continue;
    }
    const Misread misread(disturbances, speed.Knots());
    const AxisRule &rule = rules[axis];
    for (std::size_t span = 0; span < kRuleSpans.size(); ++span) {
      const double allowed =
          (rule.acceleration * kRuleSpans[span] + rule.jumpSpeed) * rule.stepsPerMm;
      const SpanWorst worst =
          WorstOverSpan(speed, static_cast<int>(axis), kRuleSpans[span], allowed, misread);
      if (worst.ratio > figures[span].ratio) {
        figures[span] = worst;
      }
    }
  }
  return figures;
}

} // namespace bench
