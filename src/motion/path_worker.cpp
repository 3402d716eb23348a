// path_worker.cpp - the step loop of a path run, on the motion worker: the one place in motion
// that drives the board.
//
// The worker only waits for each event's deadline and writes:
//
//   deadline(event) = origin + its time          (ticks, 64-bit)
//
// It busy-waits for the deadline (and looks meanwhile whether the event was taken back, or a stop
// at once was asked), takes the event, steps the axes it names (the latched patterns, or direction
// and clock; clock lines fall half way to the next event), samples the reference input as the
// vector move does. An event that comes late by more than the time since the one before moves the
// schedule on, so that no burst of steps follows a stall; the first event after a rest starts it
// anew. No square root, division, allocation or lock per step.
#include "motion/path_worker.h"

#include "lpt/lpt.h"
#include "platform/counter.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace motion {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDwellSlice = std::chrono::milliseconds(10);
constexpr std::int64_t kLateDivisor = 100000; // a step more than 10 us late is late

// A dwell: the motors stand until `deadline`; it sleeps in slices, so that a stop request or the
// event taken back ends it. False when it did not see the deadline.
template <typename StillThere>
bool WaitOutDwell(std::int64_t deadline, const StopIntents &intents, StillThere stillThere) {
  const auto ticksPerSecond = static_cast<double>(lpt::counterFrequency);
  for (std::int64_t now = platform::readCounter(); now < deadline; now = platform::readCounter()) {
    if (!stillThere() || intents.Now()) {
      return false;
    }
    const auto left =
        std::chrono::duration<double>(static_cast<double>(deadline - now) / ticksPerSecond);
    std::this_thread::sleep_for(
        std::min<Clock::duration>(kDwellSlice, std::chrono::duration_cast<Clock::duration>(left)));
  }
  return true;
}

} // namespace

class PathWorker::Loop {
public:
  explicit Loop(const PathWorker::Setup &setup)
      : ring_(setup.ring), vectors_(setup.vectors), intents_(setup.intents),
        mode_(lptt::OutputModeByte(setup.output)), position_(setup.position),
        progress_(setup.progress), probe_(setup.probe) {}

  bool done() const { return done_.load(std::memory_order_acquire); }
  const RunOutcome &outcome() const { return outcome_; }
  // The event the run ended at (the one it did not take, or the pause or stand it took).
  std::uint64_t endedAt() const { return endedAt_; }

  void Run() {
    lateTolerance_ = lpt::counterFrequency / kLateDivisor;
    origin_ = platform::readCounter();
    lastDeadline_ = origin_;
    outcome_.end = run();
    if (clocksHigh_) {
      lpt::LowerClockLines();
    }
    outcome_.position = position_;
    done_.store(true, std::memory_order_release);
  }

private:
  RunEnd run() {
    for (;;) {
      EventRing::Ticket ticket;
      const StepEvent *event = next(ticket);
      endedAt_ = ticket.number;
      if (event == nullptr) {
        return RunEnd::stopped; // a stop at once while waiting for more
      }
      const std::optional<RunEnd> end =
          event->kind == StepEvent::Kind::step ? step(*event, ticket) : runEvent(*event, ticket);
      if (end) {
        return *end;
      }
    }
  }

  // The next event; the feeder is usually ahead, so waiting here while moving means it fell
  // behind. Nothing when a stop at once comes meanwhile. Kept out of line so that a profiler
  // tells the worker's own cost from its waits for the feeder.
  [[gnu::noinline]] const StepEvent *next(EventRing::Ticket &ticket) {
    const StepEvent *event = ring_.Front(ticket);
    if (event == nullptr && moving_ && ring_.Cuts() == cutsSeen_) {
      ++outcome_.timing.underruns;
      moving_ = false;
    }
    while (event == nullptr) {
      if (intents_.Now()) {
        return nullptr;
      }
      event = ring_.Front(ticket);
    }
    return event;
  }

  // Runs an event other than a step; an end of the run, or nothing to go on (also when it was
  // taken back).
  std::optional<RunEnd> runEvent(const StepEvent &event, const EventRing::Ticket &ticket) {
    switch (event.kind) {
    case StepEvent::Kind::step:
      break;
    case StepEvent::Kind::mark:
      if (ring_.Take(ticket)) {
        progress_.op.store(event.number, std::memory_order_relaxed);
        progress_.line.store(event.line, std::memory_order_relaxed);
        progress_.plannedDone.store(static_cast<double>(event.ticks) /
                                        static_cast<double>(lpt::counterFrequency),
                                    std::memory_order_relaxed);
        outcome_.line = event.line;
      }
      return std::nullopt;
    case StepEvent::Kind::dwell:
      return dwell(event, ticket);
    case StepEvent::Kind::pin14:
      if (ring_.Take(ticket)) {
        lpt::SetControlBit(lpt::kPin14, event.level);
        progress_.pin14.store(event.level, std::memory_order_relaxed);
      }
      return std::nullopt;
    case StepEvent::Kind::vectorMove:
      return ring_.Take(ticket) ? vectorMove(event) : std::nullopt;
    case StepEvent::Kind::pause:
      return ring_.Take(ticket) ? std::optional<RunEnd>(RunEnd::paused) : std::nullopt;
    case StepEvent::Kind::end:
      if (!ring_.Take(ticket)) {
        return std::nullopt;
      }
      return event.level != 0 ? RunEnd::stopped : RunEnd::done;
    }
    return std::nullopt;
  }

  std::optional<RunEnd> step(const StepEvent &event, const EventRing::Ticket &ticket) {
    // What the wait needs, read once: a slot taken back is written anew meanwhile, so whatever
    // acts on it before the wait looks that it is still there (the wait and the take look too).
    const std::int64_t ticks = event.ticks;
    const bool restart = event.restart;
    // Below the start speed the axes may stand at once: any stop ends the wait there, however
    // long the step's wait, without waiting for the feeder to plan the braking.
    const bool mayStandAtOnce = !moving_ && event.level == 0;
    std::int64_t deadline = origin_ + ticks;
    const std::int64_t now = platform::readCounter();
    if (restart || now - deadline > deadline - lastDeadline_) {
      if (!ring_.StillThere(ticket)) {
        return std::nullopt; // nothing read from a slot written anew may move the schedule
      }
      // From rest the schedule starts anew; after a stall it moves on by as much.
      outcome_.timing.stalls += restart ? 0 : 1;
      origin_ += std::max<std::int64_t>(0, now - deadline);
      deadline = origin_ + ticks;
    }
    if (clocksHigh_ && !ring_.StillThere(ticket)) {
      return std::nullopt; // nor time the clock lines' fall
    }
    lowerClocksBefore(deadline);
    if (!waitFor(deadline, now, ticket, mayStandAtOnce)) {
      return StoppedNow(mayStandAtOnce) ? std::optional<RunEnd>(RunEnd::stopped) : std::nullopt;
    }
    if (!ring_.Take(ticket)) {
      return std::nullopt; // taken back at the last moment: the new plan goes on
    }
    stepIfIn(event, lpt::xAxis);
    stepIfIn(event, lpt::yAxis);
    stepIfIn(event, lpt::zAxis);
    clocksHigh_ = mode_ != 0;
    lastDeadline_ = deadline;
    moving_ = event.level != 0;
    cutsSeen_ = ring_.Cuts();
    ++outcome_.timing.steps;
    if (!event.senseInput) {
      return std::nullopt;
    }
    if (probe_ && probeChanged()) {
      return RunEnd::probed;
    }
    if (lpt::StopConditionHolds(lpt::RefInputActive())) {
      return RunEnd::inputStopped;
    }
    if (intents_.Now()) {
      return RunEnd::stopped;
    }
    return std::nullopt;
  }

  // Whether the probe touches (or, for a move away, no longer does).
  bool probeChanged() const {
    const bool touches = lpt::SampleStatusBit(probe_->statusMask) == probe_->touchHigh;
    return touches == probe_->untilTouch;
  }

  // Whether a stop asked for ends the run where the axes stand: a stop at once, or any stop when
  // they may stand at once.
  bool StoppedNow(bool mayStandAtOnce) const {
    const StopIntents::Brake brake = intents_.Pending();
    return brake == StopIntents::Brake::now ||
           (mayStandAtOnce && brake != StopIntents::Brake::none);
  }

  // Busy-waits for `deadline` from `now`; false when the event was taken back or a stop that
  // ends the run came.
  bool waitFor(std::int64_t deadline, std::int64_t now, const EventRing::Ticket &ticket,
               bool mayStandAtOnce = false) {
    while (now < deadline) {
      if (!ring_.StillThere(ticket) || StoppedNow(mayStandAtOnce)) {
        return false;
      }
      now = platform::readCounter();
    }
    const std::int64_t late = now - deadline;
    outcome_.timing.lateSteps += late > lateTolerance_ ? 1 : 0;
    outcome_.timing.maxLateTicks = std::max(outcome_.timing.maxLateTicks, late);
    return true;
  }

  // Clock/direction output: the clock lines raised at the last event fall half way to the next.
  void lowerClocksBefore(std::int64_t deadline) {
    if (!clocksHigh_) {
      return;
    }
    const std::int64_t fall = lastDeadline_ + (deadline - lastDeadline_) / 2;
    while (platform::readCounter() < fall) {
    }
    lpt::LowerClockLines();
    clocksHigh_ = false;
  }

  void stepIfIn(const StepEvent &event, lpt::Axis axis) {
    const unsigned bit = 1U << axis;
    if ((event.axes & bit) != 0) {
      stepAxis(axis, (event.forward & bit) != 0);
    }
  }

  void stepAxis(lpt::Axis axis, bool forward) {
    lpt::StepAxis(mode_, axis, forward);
    position_[axis] += forward ? 1 : -1;
    progress_.position[axis].store(position_[axis], std::memory_order_relaxed);
  }

  std::optional<RunEnd> dwell(const StepEvent &event, const EventRing::Ticket &ticket) {
    const std::int64_t deadline = origin_ + event.ticks;
    if (!WaitOutDwell(deadline, intents_, [&] { return ring_.StillThere(ticket); })) {
      return intents_.Now() ? std::optional<RunEnd>(RunEnd::stopped) : std::nullopt;
    }
    if (ring_.Take(ticket)) {
      lastDeadline_ = deadline;
    }
    return std::nullopt;
  }

  // A vector move of its own (segment mode); its steps come from the driver's report.
  std::optional<RunEnd> vectorMove(const StepEvent &event) {
    lpt::ResetMoveReport();
    const lptt::VektorfahrtRequest &move = vectors_[event.index];
    const bool stopped = lpt::Vektorfahrt(mode_, move.xStep, move.yStep, move.zStep, move.startFreq,
                                          move.arbeitsFreq, move.rampenLaenge) != 0;
    const lpt::MoveReport &report = lpt::LastMoveReport();
    for (std::size_t axis = 0; axis < 3; ++axis) {
      position_[axis] += report.axisSteps[axis];
      progress_.position[axis].store(position_[axis], std::memory_order_relaxed);
    }
    outcome_.timing.lateSteps += report.lateSteps;
    outcome_.timing.maxLateTicks = std::max(outcome_.timing.maxLateTicks, report.maxLateTicks);
    if (stopped) {
      return RunEnd::stopped;
    }
    if (report.stoppedByInput) {
      return RunEnd::inputStopped;
    }
    return std::nullopt;
  }

  EventRing &ring_;
  const std::vector<lptt::VektorfahrtRequest> &vectors_;
  const StopIntents &intents_;
  std::uint8_t mode_;
  StepPoint position_;
  LiveProgress &progress_;
  std::optional<ProbeSense> probe_;
  RunOutcome outcome_;
  std::uint64_t endedAt_ = 0;
  std::int64_t lateTolerance_ = 0;
  std::int64_t origin_ = 0;
  std::int64_t lastDeadline_ = 0;
  bool clocksHigh_ = false;
  bool moving_ = false; // the last step was taken at speed: the path goes on
  std::uint64_t cutsSeen_ = 0;
  std::atomic<bool> done_{false};
};

PathWorker::PathWorker(const Setup &setup) : loop_(std::make_unique<Loop>(setup)) {}

PathWorker::~PathWorker() = default;

bool PathWorker::done() const {
  return loop_->done();
}

const RunOutcome &PathWorker::outcome() const {
  return loop_->outcome();
}

std::uint64_t PathWorker::endedAt() const {
  return loop_->endedAt();
}

void PathWorker::Execute() {
  loop_->Run();
}

std::int64_t PathWorker::TicksPerSecond() {
  return lpt::counterFrequency;
}

} // namespace motion
