// segments.cpp - from machine millimetres to checked step targets, and to vector moves.
#include "job/segments.h"

#include "lpt/lpt.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace job {
namespace {

// The axis letters, indexed by axis number 0 to 2, for messages.
constexpr const char *kAxisNames = "xyz";
// What a program's sums may lie beyond a limit by rounding alone, far below a step.
constexpr double kLimitSlackMm = 1e-6;

Vec3 Lower(const Vec3 &a, const Vec3 &b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}

Vec3 Higher(const Vec3 &a, const Vec3 &b) {
  return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}

} // namespace

// The index follows the axis order used everywhere else: 0 is x, 1 is y, 2 is z.
AxisScales ScalesOf(const MachineConfig &machine) {
  return {machine.axes[0].stepsPerMm, machine.axes[1].stepsPerMm, machine.axes[2].stepsPerMm};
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
    // The test is written as a negation so that a NaN coordinate fails both comparisons and counts
    // as outside. The message names the axis in upper case, its value, then the limits in mm.
    if (!(value >= limits.minMm - kLimitSlackMm && value <= limits.maxMm + kLimitSlackMm)) {
      return std::string(1, static_cast<char>(std::toupper(kAxisNames[axis]))) + " " +
             DecimalText(value) + " lies outside the soft limits of " + kAxisNames[axis] + " (" +
             DecimalText(limits.minMm) + " to " + DecimalText(limits.maxMm) + " mm)";
    }
  }
  return std::nullopt;
}

// The extent starts at the start point itself, so the job's lowest and highest points include
// where the axes stand before the first move.
MoveChecker::MoveChecker(const MachineConfig &machine, const StepPoint &start)
    : machine_(&machine), position_(start), lowest_(MillimetresOf(machine, start)),
      highest_(lowest_) {}

// Ops that are not moves pass unchanged. A move is first checked against the soft limits in mm and
// only then turned into steps. The checked position and the extent advance only when the move
// passes, so each later move's size is measured from the last accepted target.
std::optional<PlanError> MoveChecker::Check(Op &op) {
  auto *move = std::get_if<Move>(&op);
  if (move == nullptr) {
    return std::nullopt;
  }
  if (auto outside = OutsideSoftLimits(*machine_, move->end)) {
    return PlanError{move->line, *outside};
  }
  const auto target = StepsOf(*machine_, move->end);
  if (!target || !FitsOneMove(position_, *target)) {
    return PlanError{move->line, "a move of more than 2147483647 steps on one axis; split it into "
                                 "shorter moves"};
  }
  // The target is written into the op itself, so the plan carries the rounded step point and the
  // driver never rounds it again.
  move->target = *target;
  position_ = *target;
  lowest_ = Lower(lowest_, move->end);
  highest_ = Higher(highest_, move->end);
  ++moves_;
  return std::nullopt;
}

lptt::VektorfahrtRequest VectorMoveFor(const MachineConfig &machine, const StepPoint &delta,
                                       double feedMmPerMin) {
  // The driver's planner is called with placeholder rates only to learn which axis leads and its
  // step count. The real rates are worked out below.
  const auto plan =
      lpt::PlanVektorfahrt(static_cast<std::int32_t>(delta[0]), static_cast<std::int32_t>(delta[1]),
                           static_cast<std::int32_t>(delta[2]), 1, 1, 0);
  double lengthSquared = 0;
  double seconds = 0; // at the feed, then held under each moving axis's max_freq
  // seconds is the longest of each axis's steps divided by its max_freq and the path length at the
  // feed. For example, with delta {1000, 500, 0} at 100 steps per mm, the path is about 11.18 mm.
  // At 600 mm/min (10 mm/s) that takes 1.118 s, against 0.5 s for x at a max_freq of 2000. If the
  // lead count is 1000, the rate is about 894.4, floored to 894.
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double mm = static_cast<double>(delta[axis]) / machine.axes[axis].stepsPerMm;
    lengthSquared += mm * mm;
    seconds = std::max(seconds,
                       static_cast<double>(std::llabs(delta[axis])) / machine.axes[axis].maxFreq);
  }
  seconds = std::max(seconds, std::sqrt(lengthSquared) / (feedMmPerMin / 60.0));
  // A delta of zero takes no time, so it gets the driver's highest rate instead of a division by
  // zero.
  const double rate = seconds > 0 ? plan.leadCount / seconds : lpt::kMaxFreq;
  const auto work = static_cast<std::int32_t>(
      std::clamp(std::floor(rate), double{lpt::kMinFreq}, double{lpt::kMaxFreq}));
  // The ramp never starts above the working rate, even when the lead axis's start_freq is higher.
  const std::int32_t start = std::min(machine.axes[plan.lead.axis].startFreq, work);
  return {platform::OutputMode::phaseLatches,
          static_cast<std::int32_t>(delta[0]),
          static_cast<std::int32_t>(delta[1]),
          static_cast<std::int32_t>(delta[2]),
          start,
          work,
          machine.motion.rampMs};
}

// The time is the sum, over every step the driver plans (ramps included), of one over that step's
// frequency.
double PlannedSeconds(const lptt::VektorfahrtRequest &move) {
  double seconds = 0;
  lpt::ForEachPlannedStep(lpt::PlanVektorfahrt(move.xStep, move.yStep, move.zStep, move.startFreq,
                                               move.arbeitsFreq, move.rampenLaenge),
                          [&seconds](double aktFreq) { seconds += 1.0 / aktFreq; });
  return seconds;
}

// Ops are checked in program order, and the first error ends planning with its line. The checker
// fills in each move's target in the copied ops, so the plan's ops differ from the program's.
std::variant<JobPlan, PlanError> PlanJob(const Program &program, const MachineConfig &machine,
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

} // namespace job
