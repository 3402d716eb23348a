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
// vector move does. The first event after a rest starts the schedule anew.
//
// A late step never starts a burst: an event comes no sooner after the one before than 31/32 of
// its planned interval, and no axis steps sooner after its last step than its max frequency
// allows, so a late schedule is caught up gently (at most about 3 % faster than planned). A step
// late at speed by more than a few intervals means the motors stalled: the worker stands, and the
// feeder plans the rest again from rest, from where the axes are, so that they ramp up again.
// Below the start speed, where the axes may stand at once, the schedule just moves on.
// No square root, division, allocation or lock per step.
#include "motion/path_worker.h"

#include "lpt/lpt.h"
#include "platform/counter.h"

#include <algorithm>

namespace motion {
namespace {

constexpr std::int64_t kDwellSlicesPerSecond = 100;
constexpr std::int64_t kLateDivisor = 100000; // a step more than 10 us late is late
// Late at speed by more than this many planned intervals: a stall.
constexpr std::int64_t kStallIntervals = 4;
// A late schedule catches up by at most 1/32 of each interval.
constexpr int kCatchUpShift = 5;
// Nor by less than a millisecond: events of several axes may come microseconds apart.
constexpr std::int64_t kStallFloorsPerSecond = 1000;
constexpr std::int64_t kLongAgo = INT64_MIN / 4;
// A wait that ends later than its deadline by more than this (1 us) was held up.
constexpr std::int64_t kGuardSlacksPerSecond = 1'000'000;

// A dwell: the motors stand until `deadline`; it sleeps in slices, so that a stop request or the
// event taken back ends it. False when it did not see the deadline.
template <typename StillThere>
bool WaitOutDwell(std::int64_t deadline, const StopIntents &intents, StillThere stillThere) {
  const std::int64_t slice = lpt::counterFrequency / kDwellSlicesPerSecond;
  for (std::int64_t now = platform::readCounter(); now < deadline; now = platform::readCounter()) {
    if (!stillThere() || intents.Now()) {
      return false;
    }
    platform::counter().pass(std::min(slice, deadline - now));
  }
  return true;
}

} // namespace

class PathWorker::Loop {
public:
  explicit Loop(const PathWorker::Setup &setup)
      : ring_(setup.ring), vectors_(setup.vectors), intents_(setup.intents),
        mode_(lptt::OutputModeByte(setup.output)), position_(setup.position),
        progress_(setup.progress), probe_(setup.probe), shortestInterval_(setup.shortestInterval),
        longestShortest_(*std::max_element(shortestInterval_.begin(), shortestInterval_.end())) {}

  bool done() const { return done_.load(std::memory_order_acquire); }
  const RunOutcome &outcome() const { return outcome_; }
  // The event the run ended at (the one it did not take, or the pause or stand it took).
  std::uint64_t endedAt() const { return endedAt_; }

  void Run() {
    lateTolerance_ = lpt::counterFrequency / kLateDivisor;
    origin_ = platform::readCounter();
    lastStepAt_ = origin_;
    stallFloor_ = lpt::counterFrequency / kStallFloorsPerSecond;
    latchTicks_ = mode_ == 0 ? lpt::LatchTicks() : 0;
    guardSlack_ = lpt::counterFrequency / kGuardSlacksPerSecond;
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
    const std::uint8_t axes = event.axes;
    // Below the start speed the axes may stand at once: any stop ends the wait there, however
    // long the step's wait, without waiting for the feeder to plan the braking.
    const bool mayStandAtOnce = !moving_ && event.level == 0;
    const std::int64_t interval = ticks - lastTicks_;
    std::int64_t deadline = origin_ + ticks;
    const std::int64_t now = platform::readCounter();
    const std::int64_t late = now - deadline;
    if (restart || (!moving_ && late > interval)) {
      if (!ring_.StillThere(ticket)) {
        return std::nullopt; // nothing read from a slot written anew may move the schedule
      }
      // From rest, or below the start speed, the schedule starts anew where it is.
      origin_ += std::max<std::int64_t>(0, late);
      deadline = origin_ + ticks;
    } else if (late > std::max(kStallIntervals * interval, stallFloor_)) {
      return ring_.StillThere(ticket) ? stalled(ticket) : std::nullopt;
    } else {
      deadline = std::max(deadline, lastStepAt_ + interval - (interval >> kCatchUpShift));
    }
    if (deadline < latestLatch_ + longestShortest_) { // else no axis can be too soon
      deadline = std::max(deadline, SoonestStep(axes));
    }
    if (clocksHigh_ && !ring_.StillThere(ticket)) {
      return std::nullopt; // nor time the clock lines' fall
    }
    lowerClocksBefore(deadline);
    const std::optional<std::int64_t> steppedAt = waitFor(deadline, now, ticket, mayStandAtOnce);
    if (!steppedAt) {
      return StoppedNow(mayStandAtOnce) ? std::optional<RunEnd>(RunEnd::stopped) : std::nullopt;
    }
    if (!ring_.Take(ticket)) {
      return std::nullopt; // taken back at the last moment: the new plan goes on
    }
    lastStepAt_ = *steppedAt;
    lastTicks_ = ticks;
    // Where the axes' latches fall: from the deadline, or from when the wait really ended when
    // that was later than a counter read's slack, so that neither the wait's own overshoot adds
    // up at the max frequency nor a late step is followed by a quick one.
    std::int64_t latch = *steppedAt - deadline > guardSlack_ ? *steppedAt : deadline;
    stepIfIn(event, lpt::xAxis, latch);
    stepIfIn(event, lpt::yAxis, latch);
    stepIfIn(event, lpt::zAxis, latch);
    clocksHigh_ = mode_ != 0;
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

  // Busy-waits for `deadline` from `now`; the time it ended, or none when the event was taken
  // back or a stop that ends the run came.
  std::optional<std::int64_t> waitFor(std::int64_t deadline, std::int64_t now,
                                      const EventRing::Ticket &ticket, bool mayStandAtOnce) {
    while (now < deadline) {
      if (!ring_.StillThere(ticket) || StoppedNow(mayStandAtOnce)) {
        return std::nullopt;
      }
      now = platform::readCounterToward(deadline);
    }
    const std::int64_t late = now - deadline;
    outcome_.timing.lateSteps += late > lateTolerance_ ? 1 : 0;
    outcome_.timing.maxLateTicks = std::max(outcome_.timing.maxLateTicks, late);
    return now;
  }

  // Clock/direction output: the clock lines raised at the last event fall half way to the next.
  void lowerClocksBefore(std::int64_t deadline) {
    if (!clocksHigh_) {
      return;
    }
    const std::int64_t fall = lastStepAt_ + (deadline - lastStepAt_) / 2;
    while (platform::readCounterToward(fall) < fall) {
    }
    lpt::LowerClockLines();
    clocksHigh_ = false;
  }

  // Steps `axis` when the event names it, noting when its latch falls (`latch`, which the next
  // axis's latch follows by a strobe).
  void stepIfIn(const StepEvent &event, lpt::Axis axis, std::int64_t &latch) {
    const unsigned bit = 1U << axis;
    if ((event.axes & bit) != 0) {
      stepAxis(axis, (event.forward & bit) != 0);
      axisLatchedAt_[axis] = latch;
      latestLatch_ = std::max(latestLatch_, latch);
      latch += latchTicks_;
    }
  }

  // The soonest an event with `axes` may come: none of them latched faster than its max
  // frequency allows, each latched a strobe after the one before it.
  std::int64_t SoonestStep(std::uint8_t axes) const {
    std::int64_t soonest = kLongAgo;
    std::int64_t after = 0;
    for (std::size_t axis = 0; axis < axisLatchedAt_.size(); ++axis) {
      if ((axes & (1U << axis)) != 0) {
        soonest = std::max(soonest, axisLatchedAt_[axis] + shortestInterval_[axis] - after);
        after += latchTicks_;
      }
    }
    return soonest;
  }

  // The motors stalled: they stand at this event, which the feeder takes back to plan the rest
  // again from rest; a stop at once meanwhile ends the run.
  std::optional<RunEnd> stalled(const EventRing::Ticket &ticket) {
    ++outcome_.timing.stalls;
    progress_.stalls.fetch_add(1, std::memory_order_release);
    moving_ = false;
    while (ring_.StillThere(ticket)) {
      if (intents_.Now()) {
        return RunEnd::stopped;
      }
    }
    return std::nullopt;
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
      lastStepAt_ = deadline;
      lastTicks_ = event.ticks;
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
  std::int64_t stallFloor_ = 0;
  std::int64_t lastStepAt_ = 0; // when the last event was stepped, however late
  std::int64_t lastTicks_ = 0;  // its time on the schedule
  std::array<std::int64_t, 3> shortestInterval_;
  std::int64_t longestShortest_;
  std::array<std::int64_t, 3> axisLatchedAt_{kLongAgo, kLongAgo, kLongAgo};
  std::int64_t latestLatch_ = kLongAgo; // the latest of them
  std::int64_t latchTicks_ = 0;         // phase output: each axis's latch holds its strobe
  std::int64_t guardSlack_ = 0;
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
