// runner.cpp - the worker that runs a job's steps without leaving its thread between them, so
// that a segment's first step follows the last of the one before within microseconds.
#include "job/runner.h"
#include "job/worker.h"

#include "lpt/lpt.h"
#include "lptt/lptt.h"

#include <chrono>
#include <thread>

namespace job {
namespace {

// A stop request is checked once per slice, so a dwell notices one within about this long, and a
// dwell can run past its end by up to one slice.
constexpr auto kDwellSlice = std::chrono::milliseconds(10);

class JobWorker final : public platform::Thread {
public:
  JobWorker(const JobPlan &plan, const MachineConfig &machine, platform::OutputMode mode,
            std::size_t from, const StepPoint &position, RunProgress &progress)
      : plan_(plan), machine_(machine), mode_(lptt::OutputModeByte(mode)), from_(from),
        start_(position), progress_(progress) {}

  // Read this only after done() returns true.
  const RunOutcome &outcome() const { return outcome_; }
  // The acquire pairs with the release store at the end of Execute(), so a caller that sees true
  // also sees the finished outcome_.
  bool done() const { return done_.load(std::memory_order_acquire); }

protected:
  // outcome_ starts as "done at steps.size()" and changes only when a step ends early. If from_ is
  // already past the last step, the loop does not run and the run counts as done.
  void Execute() override {
    // position() is start_ plus the move report's axis steps, so the report is reset before any
    // step of this run is taken.
    lpt::ResetMoveReport();
    outcome_ = {RunEnd::done, plan_.steps.size(), start_};
    for (std::size_t at = from_; at < plan_.steps.size(); ++at) {
      // A relaxed store is enough because the value only feeds a display on another thread and
      // orders nothing.
      progress_.step.store(at, std::memory_order_relaxed);
      if (const RunEnd end = run(plan_.steps[at]); end != RunEnd::done) {
        outcome_.end = end;
        outcome_.at = at;
        break;
      }
    }
    // The position is taken after the loop, so it is filled in however the run ended.
    outcome_.position = position();
    done_.store(true, std::memory_order_release);
  }

private:
  StepPoint position() const {
    const lpt::MoveReport &report = lpt::LastMoveReport();
    return {start_[0] + report.axisSteps[0], start_[1] + report.axisSteps[1],
            start_[2] + report.axisSteps[2]};
  }

  // An OperatorPause is the only JobStep alternative that has no branch here, and it ends the run
  // as paused.
  RunEnd run(const JobStep &step) {
    if (const auto *move = std::get_if<MoveStep>(&step)) {
      return run(*move);
    }
    if (const auto *dwell = std::get_if<Dwell>(&step)) {
      return WaitOutDwell(dwell->seconds);
    }
    if (const auto *pin = std::get_if<Pin14>(&step)) {
      lpt::SetControlBit(lpt::kPin14, pin->on ? 1 : 0);
      return RunEnd::done;
    }
    return RunEnd::paused;
  }

  // Each move goes from where the axes stand now to its absolute target. For example, at {100, 0,
  // 0} a target of {250, -40, 0} gives a delta of {150, -40, 0}. A move that ended short is
  // therefore made up by the next move. The worker's own mode_ is passed to the driver, not the
  // mode in the request.
  RunEnd run(const MoveStep &move) {
    const StepPoint at = position();
    const StepPoint delta = {move.target[0] - at[0], move.target[1] - at[1],
                             move.target[2] - at[2]};
    const lptt::VektorfahrtRequest vector = VectorMoveFor(machine_, delta, move.feedMmPerMin);
    const bool stopped =
        lpt::Vektorfahrt(mode_, vector.xStep, vector.yStep, vector.zStep, vector.startFreq,
                         vector.arbeitsFreq, vector.rampenLaenge) != 0;
    // Any nonzero result from the driver is taken as an operator stop. When the driver returns
    // zero, the report still says whether the reference input cut the move short.
    if (stopped) {
      return RunEnd::stopped;
    }
    return lpt::LastMoveReport().stoppedByInput ? RunEnd::inputStopped : RunEnd::done;
  }

  const JobPlan &plan_;
  const MachineConfig &machine_;
  std::uint8_t mode_;
  std::size_t from_;
  StepPoint start_;
  RunProgress &progress_;
  RunOutcome outcome_;
  std::atomic<bool> done_{false};
};

} // namespace

// The dwell is timed against the steady clock, so a change to the wall clock cannot lengthen or
// shorten it. A dwell of zero or fewer seconds returns done at once.
RunEnd WaitOutDwell(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (lpt::PendingStop() != lpt::StopRequest::none) {
      return RunEnd::stopped;
    }
    std::this_thread::sleep_for(kDwellSlice);
  }
  return RunEnd::done;
}

RunOutcome RunJobSteps(const JobPlan &plan, const MachineConfig &machine, platform::OutputMode mode,
                       std::size_t from, const StepPoint &position, RunProgress &progress) {
  JobWorker worker(plan, machine, mode, from, position, progress);
  // If the worker cannot be run, nothing has moved, so the outcome is the starting step and the
  // position the caller gave.
  if (!RunToEnd(worker, [] { return kWorkerPollInterval; })) {
    return {RunEnd::noWorker, from, position};
  }
  return worker.outcome();
}

} // namespace job
