// controller_parts.h - the controller's own: what its parts (thread and queue, operations,
// program feeding, status) share beyond its class.
#pragma once

#include "machine/controller.h"

#include "lpt/lpt.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <cstddef>

namespace machine::parts {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void Add(lpt::MoveReport &total, const lpt::MoveReport &report) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    total.axisSteps[axis] += report.axisSteps[axis];
  }
  total.lateSteps += report.lateSteps;
  total.maxLateTicks = std::max(total.maxLateTicks, report.maxLateTicks);
  total.stoppedByOperator = total.stoppedByOperator || report.stoppedByOperator;
  total.stoppedByInput = total.stoppedByInput || report.stoppedByInput;
}

// Where a vector move of `plan` that started at `start` stands after `leadSteps` lead steps.
inline gcode::StepPoint VectorPosition(const gcode::StepPoint &start, const lpt::VektorPlan &plan,
                              std::uint32_t leadSteps) {
  gcode::StepPoint at = start;
  if (plan.leadCount == 0 || leadSteps == 0) {
    return at;
  }
  const auto stepped = [&](const lpt::AxisMotion &motion, std::uint64_t steps) {
    at[motion.axis] +=
        motion.forward ? static_cast<std::int64_t>(steps) : -static_cast<std::int64_t>(steps);
  };
  stepped(plan.lead, leadSteps);
  for (const lpt::AxisMotion &follower : {plan.second, plan.third}) {
    stepped(follower, lpt::FollowerStepsAfter(follower.count, plan.leadCount, leadSteps));
  }
  return at;
}

} // namespace machine::parts

namespace machine {

// Runs `work` on the controller's thread and gives back what it returned.
template <typename Work> auto Controller::call(Work work) -> decltype(work()) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  queueCall([&task] { task(); }, false);
  return result.get();
}

} // namespace machine
