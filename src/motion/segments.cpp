// segments.cpp - from machine millimetres to checked step targets, and to vector moves.
#include "motion/segments.h"

#include "lpt/lpt.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace motion {
namespace {

constexpr const char *kAxisNames = "xyz";
// What a program's sums may lie beyond a limit by rounding alone, far below a step.
constexpr double kLimitSlackMm = 1e-6;

Vec3 Lower(const Vec3 &a, const Vec3 &b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}

Vec3 Higher(const Vec3 &a, const Vec3 &b) {
  return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}

// The longest a step may take at a feed: a slower feed is a mistake (a unit, a lost digit), and
// a wait of days would only hold the machine up.
constexpr double kLongestStepSeconds = 60;

// The axis that leads a move of `delta` steps, as the driver picks it, and its step count.
struct Lead {
  lpt::Axis axis;
  std::uint64_t steps;
};

Lead LeadOf(const StepPoint &delta) {
  std::array<std::uint64_t, 3> magnitudes{};
  for (std::size_t axis = 0; axis < magnitudes.size(); ++axis) {
    magnitudes[axis] = static_cast<std::uint64_t>(std::llabs(delta[axis]));
  }
  const lpt::Axis lead = lpt::LeadAxisOf(magnitudes[0], magnitudes[1], magnitudes[2]);
  return {lead, magnitudes[lead]};
}

} // namespace

std::optional<GcodeError> MoveChecker::TooSlow(const Move &move, const StepPoint &from,
                                               const StepPoint &to) const {
  const std::uint64_t leadSteps = LeadOf({to[0] - from[0], to[1] - from[1], to[2] - from[2]}).steps;
  if (move.rapid || leadSteps == 0) {
    return std::nullopt;
  }
  const Vec3 was = MillimetresOf(*machine_, from);
  const double lengthMm = std::hypot(move.end.x - was.x, move.end.y - was.y, move.end.z - was.z);
  // Feeds slower than one lead step a minute: the slowest feed is the length of one such step.
  const double slowestMmPerMin =
      lengthMm / static_cast<double>(leadSteps) * 60 / kLongestStepSeconds;
  if (move.feedMmPerMin >= slowestMmPerMin) {
    return std::nullopt;
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "the feed %.6g mm/min is too slow: a step would take more than a minute; give at "
                "least %.6g mm/min",
                move.feedMmPerMin, slowestMmPerMin);
  return GcodeError{move.line, 0, text, ErrorKind::feedMissing};
}

Vec3 MillimetresOf(const MachineConfig &machine, const StepPoint &point) {
  return MillimetresOf(ScalesOf(machine), point);
}

std::optional<StepPoint> StepsOf(const MachineConfig &machine, const Vec3 &millimetres) {
  return StepsOf(ScalesOf(machine), millimetres);
}

std::optional<std::string> OutsideSoftLimits(const MachineConfig &machine, const Vec3 &position) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double value = Coordinate(position, axis);
    const AxisConfig &limits = machine.axes[axis];
    if (!(value >= limits.minMm - kLimitSlackMm && value <= limits.maxMm + kLimitSlackMm)) {
      return std::string(1, static_cast<char>(std::toupper(kAxisNames[axis]))) + " " +
             DecimalText(value) + " lies outside the soft limits of " + kAxisNames[axis] + " (" +
             DecimalText(limits.minMm) + " to " + DecimalText(limits.maxMm) + " mm)";
    }
  }
  return std::nullopt;
}

MoveChecker::MoveChecker(const MachineConfig &machine, const StepPoint &start)
    : machine_(&machine), position_(start), lowest_(MillimetresOf(machine, start)),
      highest_(lowest_) {}

std::optional<GcodeError> MoveChecker::Check(Op &op) {
  auto *move = std::get_if<Move>(&op);
  if (move == nullptr) {
    return std::nullopt;
  }
  if (auto outside = OutsideSoftLimits(*machine_, move->end)) {
    return GcodeError{move->line, 0, *outside, ErrorKind::softLimit};
  }
  const auto target = StepsOf(*machine_, move->end);
  if (!target || !FitsOneMove(position_, *target)) {
    return GcodeError{move->line, 0,
                      "a move of more than 2147483647 steps on one axis; split it into shorter "
                      "moves",
                      ErrorKind::moveTooLong};
  }
  if (auto slow = TooSlow(*move, position_, *target)) {
    return slow;
  }
  move->target = *target;
  position_ = *target;
  lowest_ = Lower(lowest_, move->end);
  highest_ = Higher(highest_, move->end);
  ++moves_;
  return std::nullopt;
}

lptt::VektorfahrtRequest VectorMoveFor(const MachineConfig &machine, const StepPoint &delta,
                                       double feedMmPerMin) {
  const Lead lead = LeadOf(delta);
  double lengthSquared = 0;
  double seconds = 0; // at the feed, then held under each moving axis's max_freq
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double mm = MillimetresOf(machine.axes[axis].stepsPerMm, delta[axis]);
    lengthSquared += mm * mm;
    seconds = std::max(seconds,
                       static_cast<double>(std::llabs(delta[axis])) / machine.axes[axis].maxFreq);
  }
  seconds = std::max(seconds, std::sqrt(lengthSquared) / (feedMmPerMin / 60.0));
  const double rate = seconds > 0 ? static_cast<double>(lead.steps) / seconds : lpt::kMaxFreq;
  const auto work = static_cast<std::int32_t>(
      std::clamp(std::floor(rate), double{lpt::kMinFreq}, double{lpt::kMaxFreq}));
  const std::int32_t start = std::min(machine.axes[lead.axis].startFreq, work);
  return {platform::OutputMode::phaseLatches,
          static_cast<std::int32_t>(delta[0]),
          static_cast<std::int32_t>(delta[1]),
          static_cast<std::int32_t>(delta[2]),
          start,
          work,
          machine.motion.rampMs};
}

double PlannedSeconds(const lptt::VektorfahrtRequest &move) {
  const lpt::VektorPlan plan = lptt::PlanOf(move);
  // The ramps step by step, as the driver computes them; the cruise between them, where the
  // frequency holds, at once, so that a long move costs no more than its ramps.
  double seconds = 0;
  lpt::ForEachPlannedRun(
      plan, [&seconds](double aktFreq, std::uint32_t steps) { seconds += steps / aktFreq; });
  return seconds;
}

std::variant<JobPlan, GcodeError> PlanJob(const Program &program, const MachineConfig &machine,
                                          const StepPoint &start) {
  JobPlan plan;
  plan.lines = program.lines;
  plan.ops = program.ops;
  MoveChecker checker(machine, start);
  for (Op &op : plan.ops) {
    if (auto error = checker.Check(op)) {
      return *error;
    }
  }
  plan.moves = checker.Moves();
  plan.lowest = checker.Lowest();
  plan.highest = checker.Highest();
  return plan;
}

} // namespace motion
