// segments.cpp - from machine millimetres to the vector moves a job runs, checked first.
#include "job/segments.h"

#include "lpt/lpt.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

namespace job {
namespace {

constexpr const char *kAxisNames = "xyz";
// What a program's sums may lie beyond a limit by rounding alone, far below a step.
constexpr double kLimitSlackMm = 1e-6;

double Coordinate(const Vec3 &point, std::size_t axis) {
  return axis == 0 ? point.x : axis == 1 ? point.y : point.z;
}

void Widen(JobPlan &plan, const Vec3 &point) {
  plan.lowest = {std::min(plan.lowest.x, point.x), std::min(plan.lowest.y, point.y),
                 std::min(plan.lowest.z, point.z)};
  plan.highest = {std::max(plan.highest.x, point.x), std::max(plan.highest.y, point.y),
                  std::max(plan.highest.z, point.z)};
}

} // namespace

Vec3 MillimetresOf(const MachineConfig &machine, const StepPoint &point) {
  return {static_cast<double>(point[0]) / machine.axes[0].stepsPerMm,
          static_cast<double>(point[1]) / machine.axes[1].stepsPerMm,
          static_cast<double>(point[2]) / machine.axes[2].stepsPerMm};
}

StepPoint StepsOf(const MachineConfig &machine, const Vec3 &millimetres) {
  return StepPointOf(millimetres, PathLimitsOf(machine));
}

std::optional<std::string> OutsideSoftLimits(const MachineConfig &machine, const Vec3 &position) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double value = Coordinate(position, axis);
    const AxisConfig &limits = machine.axes[axis];
    if (value < limits.minMm - kLimitSlackMm || value > limits.maxMm + kLimitSlackMm) {
      return std::string(1, static_cast<char>(std::toupper(kAxisNames[axis]))) + " " +
             DecimalText(value) + " lies outside the soft limits of " + kAxisNames[axis] + " (" +
             DecimalText(limits.minMm) + " to " + DecimalText(limits.maxMm) + " mm)";
    }
  }
  return std::nullopt;
}

lptt::VektorfahrtRequest VectorMoveFor(const MachineConfig &machine, const StepPoint &delta,
                                       double feedMmPerMin) {
  const auto plan =
      lpt::PlanVektorfahrt(static_cast<std::int32_t>(delta[0]), static_cast<std::int32_t>(delta[1]),
                           static_cast<std::int32_t>(delta[2]), 1, 1, 0);
  double lengthSquared = 0;
  double seconds = 0; // at the feed, then held under each moving axis's max_freq
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double mm = static_cast<double>(delta[axis]) / machine.axes[axis].stepsPerMm;
    lengthSquared += mm * mm;
    seconds = std::max(seconds,
                       static_cast<double>(std::llabs(delta[axis])) / machine.axes[axis].maxFreq);
  }
  seconds = std::max(seconds, std::sqrt(lengthSquared) / (feedMmPerMin / 60.0));
  const double rate = seconds > 0 ? plan.leadCount / seconds : lpt::kMaxFreq;
  const auto work = static_cast<std::int32_t>(
      std::clamp(std::floor(rate), double{lpt::kMinFreq}, double{lpt::kMaxFreq}));
  const std::int32_t start = std::min(machine.axes[plan.lead.axis].startFreq, work);
  return {platform::OutputMode::phaseLatches,
          static_cast<std::int32_t>(delta[0]),
          static_cast<std::int32_t>(delta[1]),
          static_cast<std::int32_t>(delta[2]),
          start,
          work,
          machine.motion.rampMs};
}

double PlannedSeconds(const lptt::VektorfahrtRequest &move) {
  double seconds = 0;
  lpt::ForEachPlannedStep(lpt::PlanVektorfahrt(move.xStep, move.yStep, move.zStep, move.startFreq,
                                               move.arbeitsFreq, move.rampenLaenge),
                          [&seconds](double aktFreq) { seconds += 1.0 / aktFreq; });
  return seconds;
}

std::variant<JobPlan, PlanError> PlanJob(const Program &program, const MachineConfig &machine,
                                         const StepPoint &start) {
  JobPlan plan;
  plan.lines = program.lines;
  plan.steps.reserve(program.ops.size());
  plan.plannedSeconds.reserve(program.ops.size());
  plan.lowest = plan.highest = MillimetresOf(machine, start);
  StepPoint at = start;
  for (const Op &op : program.ops) {
    double seconds = 0;
    if (const auto *motion = std::get_if<Motion>(&op)) {
      if (auto outside = OutsideSoftLimits(machine, motion->end)) {
        return PlanError{motion->line, *outside};
      }
      const StepPoint target = StepsOf(machine, motion->end);
      StepPoint delta{};
      for (std::size_t axis = 0; axis < 3; ++axis) {
        delta[axis] = target[axis] - at[axis];
        if (delta[axis] < INT32_MIN + 1 || delta[axis] > INT32_MAX) {
          return PlanError{motion->line, "a move of more than 2147483647 steps on one axis; "
                                         "split it into shorter moves"};
        }
      }
      seconds = PlannedSeconds(VectorMoveFor(machine, delta, motion->feedMmPerMin));
      plan.steps.emplace_back(
          MoveStep{target, motion->feedMmPerMin, motion->rapid, motion->line, motion->exactStop});
      Widen(plan, motion->end);
      ++plan.moves;
      at = target;
    } else if (const auto *dwell = std::get_if<Dwell>(&op)) {
      seconds = dwell->seconds;
      plan.steps.emplace_back(*dwell);
    } else if (const auto *pause = std::get_if<OperatorPause>(&op)) {
      plan.steps.emplace_back(*pause);
    } else {
      plan.steps.emplace_back(std::get<Pin14>(op));
    }
    plan.plannedSeconds.push_back(seconds);
    plan.plannedTotal += seconds;
  }
  return plan;
}

} // namespace job
