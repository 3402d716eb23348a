// controller_parts.h - the controller's own: what its parts (thread and queue, operations,
// program feeding, snapshot) share beyond its class, its stream of blocks among them.
#pragma once

#include "machine/controller.h"

#include "gcode/interpreter.h"
#include "motion/path_run.h"
#include "motion/segments.h"

#include "lpt/lpt.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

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

// Blocks as they come: each interpreted and checked on the thread that gives it, queued for the
// controller's thread, which takes them as a run's source.
class Controller::Stream final : public motion::OpSource {
public:
  // `queues` false: blocks are checked and their ops forgotten, for a check that moves nothing.
  Stream(gcode::Interpreter interpreter, const config::MachineConfig &machine,
         const gcode::StepPoint &start, const JobOptions &options, bool queues = true)
      : interpreter_(std::move(interpreter)), checker_(machine, start), options_(options),
        queues_(queues) {}

  const JobOptions &Options() const { return options_; }

  std::optional<gcode::GcodeError> Add(std::string_view block) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kStreamOps || abandoned_; });
    if (abandoned_) {
      return gcode::GcodeError{interpreter_.State().lines + 1, 0, "the stream was stopped",
                               gcode::ErrorKind::stopped};
    }
    // The block comes into force once the machine took its moves, so that one it refuses leaves
    // the modal state as it was (with no copy of the interpreter per block, which grows with
    // the parameters a stream has set).
    std::vector<gcode::Op> ops;
    auto read = interpreter_.Read(block, ops);
    if (const auto *error = std::get_if<gcode::GcodeError>(&read)) {
      return *error;
    }
    motion::MoveChecker checker = checker_;
    for (gcode::Op &op : ops) {
      if (auto refused = checker.Check(op)) {
        return *refused;
      }
    }
    interpreter_.Commit(std::get<gcode::PendingBlock>(std::move(read)));
    checker_ = checker;
    if (queues_) {
      queue_.insert(queue_.end(), ops.begin(), ops.end());
      more_.notify_all();
    }
    return std::nullopt;
  }

  void Close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    more_.notify_all();
  }

  // Gives the stream up: writers and the run waiting for it return at once.
  void Abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    more_.notify_all();
    room_.notify_all();
  }

  Next Take(gcode::Op &op) override {
    const std::lock_guard lock(mutex_);
    if (abandoned_) {
      return Next::end;
    }
    if (queue_.empty()) {
      return closed_ ? Next::end : Next::wait;
    }
    op = queue_.front();
    queue_.pop_front();
    room_.notify_all();
    return Next::op;
  }

  bool WaitForMore() override {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    ++dryRuns_;
    more_.wait(lock, [this] { return !queue_.empty() || closed_ || abandoned_; });
    waiting_ = false;
    return !abandoned_;
  }

  StreamRoom Room() const {
    const std::lock_guard lock(mutex_);
    return {queue_.size() < kStreamOps ? kStreamOps - queue_.size() : 0, waiting_ && queue_.empty(),
            dryRuns_};
  }

  gcode::Interpreter Interpreter() const {
    const std::lock_guard lock(mutex_);
    return interpreter_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable more_;
  std::deque<gcode::Op> queue_;
  gcode::Interpreter interpreter_;
  motion::MoveChecker checker_;
  JobOptions options_;
  bool queues_ = true;
  bool closed_ = false;
  bool abandoned_ = false;
  bool waiting_ = false;      // the run waits in WaitForMore
  std::uint64_t dryRuns_ = 0; // the times it came there
};

// Runs `work` on the controller's thread and gives back what it returned.
template <typename Work> auto Controller::call(Work work) -> decltype(work()) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  queueCall([&task] { task(); }, false);
  return result.get();
}

} // namespace machine
