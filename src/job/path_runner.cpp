// path_runner.cpp - a run of ops: a feeder on the calling thread, a step loop on the worker.
//
// The step loop. Each segment's lead steps fall at the times its planned profile gives (made
// discrete by StepTimes), counted from the time of the segment before it ended, so the path runs
// on one absolute schedule:
//
//   deadline(k) = start of the segment + time of step k      (ticks, 64-bit)
//
// The worker busy-waits for each deadline, makes the lead step and the minor axes' steps by the
// driver's Bresenham rule, samples the reference input as the vector move does, and looks at the
// operator's stop request (also while it waits, so that no wait outlasts a stop). A step that
// comes late by less than its interval leaves the schedule as it is (the next ones catch up); one
// later than that moves the schedule on, so that no burst of steps follows a stall. Nothing in
// the loop allocates or locks.
//
// The feeder. Ops come from a source one at a time; the ones taken and not yet finished are kept,
// so that a run that ended at a pause or a hold goes on with them. The feeder plans segments with
// look-ahead and keeps the worker's ring filled; a stream that has nothing ready yet gets what is
// planned committed before the worker runs dry, and, once everything ran and nothing comes, the
// run ends with the axes standing.
#include "job/path_runner.h"

#include "lpt/lpt.h"
#include "lptt/lptt.h"
#include "platform/counter.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace job {
namespace {

constexpr std::size_t kRingCapacity = 4096;
constexpr auto kRoomPause = std::chrono::microseconds(200);
constexpr auto kDwellSlice = std::chrono::milliseconds(10);
constexpr std::int64_t kLateDivisor = 100000; // a step more than 10 us late is late
// A stream that has nothing ready: planned motion is committed once the worker has less than
// this much ahead of it, and the run ends once everything ran and nothing came for the idle time.
constexpr double kLowWaterSeconds = 0.25;
constexpr auto kIdleEnd = std::chrono::milliseconds(500);

// What the worker runs: a planned segment with its step profile, a vector move, or an op that is
// no motion.
struct PathItem {
  enum class Kind : std::uint8_t { segment, vectorMove, dwell, pause, pin14, end };
  Kind kind = Kind::end;
  std::uint64_t number = 0; // the op it came from
  std::uint32_t line = 0;
  PlannedSegment planned;
  StepProfile profile;
  lptt::VektorfahrtRequest vector;
  double seconds = 0; // the planned duration, or the dwell
  bool on = false;    // pin 14
};

// One producer, one consumer, no lock: the feeder pushes when there is room, the worker takes.
// Each index has a cache line of its own, so that the two threads do not share one.
class ItemRing { // NOLINT(clang-analyzer-optin.performance.Padding): the padding is the point
public:
  explicit ItemRing(std::size_t capacity) : items_(capacity) {}

  bool tryPush(const PathItem &item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == items_.size()) {
      return false;
    }
    items_[tail % items_.size()] = item;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool full() const {
    return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire) ==
           items_.size();
  }
  // The oldest item, or nullptr when there is none yet.
  const PathItem *front() const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    return head == tail_.load(std::memory_order_acquire) ? nullptr : &items_[head % items_.size()];
  }
  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

private:
  std::vector<PathItem> items_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

// A dwell: the motors stand; it sleeps in slices, so that a stop request ends it (stopped).
RunEnd WaitOutDwell(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (lpt::PendingStop() != lpt::StopRequest::none) {
      return RunEnd::stopped;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kDwellSlice, end - now));
  }
  return RunEnd::done;
}

// A segment being stepped: its lead axis, and the other axes' counts and accumulators.
struct Stepping {
  explicit Stepping(const Segment &stepped)
      : segment(stepped), lead(static_cast<lpt::Axis>(stepped.leadAxis)),
        leadSteps(stepped.LeadSteps()) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      count[axis] = static_cast<std::uint64_t>(std::llabs(stepped.steps[axis]));
      akku[axis] = count[axis];
    }
  }
  const Segment &segment;
  lpt::Axis lead;
  std::uint64_t leadSteps;
  std::uint64_t count[3]{};
  std::uint64_t akku[3]{};
};

class PathWorker final : public platform::Thread {
public:
  PathWorker(ItemRing &ring, platform::OutputMode mode, const StepPoint &position,
             LiveProgress &progress)
      : ring_(ring), mode_(lptt::OutputModeByte(mode)), position_(position), progress_(progress) {}

  bool done() const { return done_.load(std::memory_order_acquire); }
  const RunOutcome &outcome() const { return outcome_; }
  // The op the run ended in.
  std::uint64_t endedAt() const { return endedAt_; }

protected:
  void Execute() override {
    ticksPerSecond_ = static_cast<double>(lpt::counterFrequency);
    lateTolerance_ = lpt::counterFrequency / kLateDivisor;
    lastDeadline_ = platform::readCounter();
    outcome_.end = run();
    outcome_.position = position_;
    done_.store(true, std::memory_order_release);
  }

private:
  RunEnd run() {
    for (;;) {
      const PathItem *item = next();
      if (item == nullptr) {
        return RunEnd::stopped; // a stop while waiting for more, standing
      }
      endedAt_ = item->number;
      outcome_.line = item->line;
      progress_.op.store(item->number, std::memory_order_relaxed);
      progress_.line.store(item->line, std::memory_order_relaxed);
      RunEnd end = RunEnd::done;
      switch (item->kind) {
      case PathItem::Kind::segment:
        end = runSegment(*item);
        break;
      case PathItem::Kind::vectorMove:
        end = runVectorMove(*item);
        break;
      case PathItem::Kind::dwell:
        end = dwell(item->seconds);
        break;
      case PathItem::Kind::pin14:
        lpt::SetControlBit(lpt::kPin14, item->on ? 1 : 0);
        progress_.pin14.store(item->on ? 1 : 0, std::memory_order_relaxed);
        break;
      case PathItem::Kind::pause:
        return RunEnd::paused;
      case PathItem::Kind::end:
        return RunEnd::done;
      }
      if (end != RunEnd::done) {
        return end;
      }
      finished(*item);
      ring_.pop();
    }
  }

  // The item ran whole: a stop from here on stands before the op after it.
  void finished(const PathItem &item) {
    endedAt_ = item.number + 1;
    planned_ += item.seconds;
    progress_.plannedDone.store(planned_, std::memory_order_relaxed);
  }

  // The next item; the feeder is usually ahead, so waiting here while moving means it fell
  // behind. Nothing when a stop request comes meanwhile.
  const PathItem *next() {
    const PathItem *item = ring_.front();
    if (item == nullptr && moving_) {
      ++outcome_.timing.underruns;
    }
    while (item == nullptr) {
      if (lpt::PendingStop() != lpt::StopRequest::none) {
        return nullptr;
      }
      item = ring_.front();
    }
    return item;
  }

  RunEnd runSegment(const PathItem &item) {
    Stepping stepping(item.planned.segment);
    progress_.stepMm.store(item.planned.segment.StepLengthMm(), std::memory_order_relaxed);
    const RunEnd end =
        stepRange(stepping, 0, stepping.leadSteps, item.profile, lastDeadline_, false);
    if (end == RunEnd::stopped) {
      return brake(stepping, item);
    }
    moving_ = item.planned.exitSpeed > item.planned.segment.startSpeed;
    return end;
  }

  // Steps from+1 to `to` of the segment on `profile` (its step i is the segment's from + i),
  // timed from `start`. Ends early on the reference input, or, unless braking already, on the
  // operator's request; a request to stop at once ends even a braking.
  RunEnd stepRange(Stepping &stepping, std::uint64_t from, std::uint64_t to,
                   const StepProfile &profile, std::int64_t start, bool braking) {
    StepTimes times(profile);
    for (std::uint64_t step = from + 1; step <= to; ++step) {
      const std::int64_t planned = start + ticks(times.Next());
      const std::optional<std::int64_t> deadline = waitFor(planned, start, braking);
      if (!deadline) {
        return RunEnd::stopped;
      }
      makeStep(stepping, *deadline);
      stepsDone_ = step;
      progress_.stepTicks.store(*deadline - lastDeadline_, std::memory_order_relaxed);
      lastDeadline_ = *deadline;
      if (lpt::StopConditionHolds(lpt::RefInputActive())) {
        return RunEnd::inputStopped;
      }
      if (stopAsked(braking)) {
        return RunEnd::stopped;
      }
    }
    return RunEnd::done;
  }

  // Whether the operator's request ends the steps: any request, or while braking already only
  // one to stop at once.
  static bool stopAsked(bool braking) {
    const lpt::StopRequest request = lpt::PendingStop();
    return request == lpt::StopRequest::now || (request == lpt::StopRequest::rampDown && !braking);
  }

  // The lead step and the minor axes' steps of one lead step; clock lines fall half an interval
  // later in clock/direction output.
  void makeStep(Stepping &stepping, std::int64_t deadline) {
    stepAxis(stepping, stepping.lead);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if (axis != stepping.lead &&
          lpt::FollowerStepDue(stepping.akku[axis], stepping.count[axis], stepping.leadSteps)) {
        stepAxis(stepping, static_cast<lpt::Axis>(axis));
      }
    }
    if (mode_ != 0) {
      const std::int64_t fall = deadline + (deadline - lastDeadline_) / 2;
      while (platform::readCounter() < fall) {
      }
      lpt::LowerClockLines();
    }
    ++outcome_.timing.steps;
  }

  void stepAxis(const Stepping &stepping, lpt::Axis axis) {
    const bool forward = stepping.segment.steps[axis] >= 0;
    lpt::StepAxis(mode_, axis, forward);
    position_[axis] += forward ? 1 : -1;
    progress_.position[axis].store(position_[axis], std::memory_order_relaxed);
  }

  // A stop or feed hold asked after step stepsDone_ of the item's segment: braking along the
  // path at each segment's acceleration until the axes stand.
  RunEnd brake(Stepping &stepping, const PathItem &item) {
    if (lpt::PendingStop() == lpt::StopRequest::now) {
      return RunEnd::stopped;
    }
    FeedHold hold(item.profile, stepsDone_);
    Stepping *current = &stepping;
    std::optional<Stepping> following;
    for (;;) {
      const HoldStretch stretch = hold.Through(current->segment);
      const RunEnd end = stepRange(*current, stretch.fromStep, stretch.toStep, stretch.profile,
                                   lastDeadline_, true);
      if (end != RunEnd::done && end != RunEnd::stopped) {
        return end;
      }
      if (stretch.stands || end == RunEnd::stopped || !nextSegmentFollows()) {
        return RunEnd::stopped;
      }
      const PathItem &next = *ring_.front();
      following.emplace(next.planned.segment);
      current = &*following;
      endedAt_ = next.number;
      outcome_.line = next.line;
    }
  }

  // Past the segment braking ran through: whether the path goes on with another segment (and
  // then that one is the ring's front).
  bool nextSegmentFollows() {
    finished(*ring_.front());
    ring_.pop();
    const PathItem *item = ring_.front();
    return item != nullptr && item->kind == PathItem::Kind::segment;
  }

  // A vector move of its own (segment mode); its steps come from the driver's report.
  RunEnd runVectorMove(const PathItem &item) {
    progress_.vectorMove.store(true, std::memory_order_relaxed);
    lpt::ResetMoveReport();
    const lptt::VektorfahrtRequest &move = item.vector;
    const bool stopped = lpt::Vektorfahrt(mode_, move.xStep, move.yStep, move.zStep, move.startFreq,
                                          move.arbeitsFreq, move.rampenLaenge) != 0;
    const lpt::MoveReport &report = lpt::LastMoveReport();
    for (std::size_t axis = 0; axis < 3; ++axis) {
      position_[axis] += report.axisSteps[axis];
      progress_.position[axis].store(position_[axis], std::memory_order_relaxed);
    }
    outcome_.timing.lateSteps += report.lateSteps;
    outcome_.timing.maxLateTicks = std::max(outcome_.timing.maxLateTicks, report.maxLateTicks);
    progress_.vectorMove.store(false, std::memory_order_relaxed);
    lastDeadline_ = platform::readCounter();
    if (stopped) {
      return RunEnd::stopped;
    }
    return report.stoppedByInput ? RunEnd::inputStopped : RunEnd::done;
  }

  // A dwell; the path's schedule starts again after it.
  RunEnd dwell(double seconds) {
    const RunEnd end = WaitOutDwell(seconds);
    lastDeadline_ = platform::readCounter();
    return end;
  }

  // Busy-waits for `deadline`, and returns the deadline the step keeps: its own, or, after a
  // stall longer than the step's interval, the moment it came (the schedule moves on by as much).
  // Nothing when the operator's request ends the wait first.
  std::optional<std::int64_t> waitFor(std::int64_t deadline, std::int64_t &start, bool braking) {
    std::int64_t now = platform::readCounter();
    if (now - deadline > deadline - lastDeadline_) {
      ++outcome_.timing.stalls;
      start += now - deadline;
      return now;
    }
    while (now < deadline) {
      if (stopAsked(braking)) {
        return std::nullopt;
      }
      now = platform::readCounter();
    }
    const std::int64_t late = now - deadline;
    outcome_.timing.lateSteps += late > lateTolerance_ ? 1 : 0;
    outcome_.timing.maxLateTicks = std::max(outcome_.timing.maxLateTicks, late);
    return deadline;
  }

  // Held far below the counter's range: a move's time is bounded (feeds of a step a minute at
  // the slowest), but no number may overflow a deadline.
  std::int64_t ticks(double seconds) const {
    return std::llround(std::min(seconds * ticksPerSecond_, 1e18));
  }

  ItemRing &ring_;
  std::uint8_t mode_;
  StepPoint position_;
  LiveProgress &progress_;
  RunOutcome outcome_;
  std::uint64_t endedAt_ = 0;
  double planned_ = 0;
  double ticksPerSecond_ = 0;
  std::int64_t lateTolerance_ = 0;
  std::int64_t lastDeadline_ = 0;
  std::uint64_t stepsDone_ = 0;
  bool moving_ = false; // the last segment ended above its start speed: the path goes on
  std::atomic<bool> done_{false};
};

// Ops turned into items: segments as the look-ahead commits them (or a vector move each in
// segment mode), the ops that are no motion where the path stops for them.
class Feeder {
public:
  Feeder(const MotionSettings &settings, const StepPoint &position)
      : settings_(settings), planner_(settings.limits), cursor_(position) {}

  void Add(const Op &op, std::uint64_t number) {
    if (const auto *move = std::get_if<Move>(&op)) {
      settings_.segmentBySegment ? AddVectorMove(*move, number) : AddSegment(*move, number);
      return;
    }
    EndPath();
    PathItem item{PathItem::Kind::pause, number, LineOf(op), {}, {}, {}, 0, false};
    if (const auto *dwell = std::get_if<Dwell>(&op)) {
      item.kind = PathItem::Kind::dwell;
      item.seconds = dwell->seconds;
    } else if (const auto *pin = std::get_if<Pin14>(&op)) {
      item.kind = PathItem::Kind::pin14;
      item.on = pin->on;
    }
    ready_.push_back(item);
  }

  // The path stops after what is queued: all of it is committed.
  void EndPath() {
    planner_.EndPath();
    while (CommitOldest()) {
    }
  }

  // Commits the oldest queued segment; false when none is queued.
  bool CommitOldest() {
    const auto committed = planner_.Commit();
    if (committed) {
      Ready(*committed);
    }
    return committed.has_value();
  }

  bool Queued() const { return planner_.Queued() > 0; }
  std::deque<PathItem> &Ready() { return ready_; }

private:
  void AddSegment(const Move &move, std::uint64_t number) {
    const auto segment =
        MakeSegment(cursor_, move.target, move.feedMmPerMin, move.line, settings_.limits);
    cursor_ = move.target;
    if (!segment) {
      return;
    }
    queued_.push_back(number);
    if (auto committed = planner_.Push(*segment)) {
      Ready(*committed);
    }
    if (move.exactStop) {
      planner_.EndPath();
    }
  }

  void AddVectorMove(const Move &move, std::uint64_t number) {
    const StepPoint delta = {move.target[0] - cursor_[0], move.target[1] - cursor_[1],
                             move.target[2] - cursor_[2]};
    cursor_ = move.target;
    if (delta == StepPoint{}) {
      return;
    }
    PathItem item{PathItem::Kind::vectorMove, number, move.line, {}, {}, {}, 0, false};
    item.vector = VectorMoveFor(*settings_.machine, delta, move.feedMmPerMin);
    item.seconds = PlannedSeconds(item.vector);
    ready_.push_back(item);
  }

  void Ready(const PlannedSegment &planned) {
    PathItem item{PathItem::Kind::segment,
                  queued_.front(),
                  planned.segment.line,
                  planned,
                  ProfileOf(planned),
                  {},
                  0,
                  false};
    item.seconds = item.profile.Duration();
    queued_.pop_front();
    ready_.push_back(item);
  }

  MotionSettings settings_;
  Planner planner_;
  StepPoint cursor_;
  std::deque<std::uint64_t> queued_; // the op of each segment queued in the planner
  std::deque<PathItem> ready_;
};

} // namespace

// The feeding of one Run: the ops the run took and did not finish first, then the source's, into
// the feeder and on into the ring.
class RunFeed {
public:
  RunFeed(PathRun &run, const LiveProgress &progress)
      : run_(run), progress_(progress), feeder_(run.settings_, run.position_),
        replayNext_(run.resumeAt_) {}

  // Pushes items while the ring has room, taking more ops as needed; false once the run has
  // pushed its last item.
  bool Fill(ItemRing &ring) {
    Forget();
    for (;;) {
      auto &ready = feeder_.Ready();
      while (!ready.empty()) {
        if (!ring.tryPush(ready.front())) {
          return true;
        }
        pushedSeconds_ += ready.front().seconds;
        const bool last = ready.front().kind == PathItem::Kind::end;
        ready.pop_front();
        if (last) {
          return false;
        }
      }
      if (!TakeMore()) {
        return true; // nothing ready now; the next look tries again
      }
    }
  }

private:
  // Takes the next op into the feeder; false when none is ready.
  bool TakeMore() {
    Op op;
    std::uint64_t number = 0;
    switch (NextOp(op, number)) {
    case OpSource::Next::op:
      idleSince_.reset();
      feeder_.Add(op, number);
      return true;
    case OpSource::Next::end:
      run_.sourceEnded_ = true;
      feeder_.EndPath();
      feeder_.Ready().push_back({PathItem::Kind::end, run_.taken_, 0, {}, {}, {}, 0, false});
      return true;
    case OpSource::Next::wait:
      break;
    }
    return Starving();
  }

  // The source has nothing ready: what is planned is committed before the worker runs dry, and
  // the run ends once all of it ran and nothing came for a while.
  bool Starving() {
    const double ahead = pushedSeconds_ - progress_.plannedDone.load(std::memory_order_relaxed);
    if (feeder_.Queued()) {
      return ahead < kLowWaterSeconds && feeder_.CommitOldest();
    }
    const auto now = std::chrono::steady_clock::now();
    if (!idleSince_) {
      idleSince_ = now;
    }
    if (ahead <= 1e-9 && now - *idleSince_ >= kIdleEnd) {
      feeder_.Ready().push_back({PathItem::Kind::end, run_.taken_, 0, {}, {}, {}, 0, false});
      return true;
    }
    return false;
  }

  // The next op: the ones kept from before the run, then the source's (kept in turn).
  OpSource::Next NextOp(Op &op, std::uint64_t &number) {
    auto &pending = run_.pending_;
    if (!pending.empty() && replayNext_ <= pending.back().number) {
      const auto &kept = pending[replayNext_ - pending.front().number];
      op = kept.op;
      number = replayNext_++;
      return OpSource::Next::op;
    }
    const OpSource::Next next = run_.source_.Take(op);
    if (next == OpSource::Next::op) {
      number = run_.taken_++;
      pending.push_back({number, op});
      replayNext_ = run_.taken_;
    }
    return next;
  }

  // Ops the worker has finished need no keeping.
  void Forget() {
    auto &pending = run_.pending_;
    const std::uint64_t running = progress_.op.load(std::memory_order_relaxed);
    while (!pending.empty() && pending.front().number < std::min(running, replayNext_)) {
      pending.pop_front();
    }
  }

  PathRun &run_;
  const LiveProgress &progress_;
  Feeder feeder_;
  std::uint64_t replayNext_;
  double pushedSeconds_ = 0;
  std::optional<std::chrono::steady_clock::time_point> idleSince_;
};

OpSource::Next OpsSource::Take(Op &op) {
  if (next_ == ops_.size()) {
    return Next::end;
  }
  op = ops_[next_++];
  return Next::op;
}

MotionSettings MotionSettingsOf(const MachineConfig &machine, bool segmentBySegment,
                                platform::OutputMode output) {
  return {&machine, PathLimitsOf(machine), segmentBySegment, output};
}

void LiveProgress::Start(const StepPoint &at) {
  for (std::size_t axis = 0; axis < at.size(); ++axis) {
    position[axis].store(at[axis], std::memory_order_relaxed);
  }
  stepTicks.store(0, std::memory_order_relaxed);
  plannedDone.store(0, std::memory_order_relaxed);
}

StepPoint LiveProgress::Position() const {
  return {position[0].load(std::memory_order_relaxed), position[1].load(std::memory_order_relaxed),
          position[2].load(std::memory_order_relaxed)};
}

double LiveProgress::Speed(std::int64_t ticksPerSecond) const {
  const std::int64_t interval = stepTicks.load(std::memory_order_relaxed);
  if (interval <= 0 || vectorMove.load(std::memory_order_relaxed)) {
    return 0;
  }
  return stepMm.load(std::memory_order_relaxed) * static_cast<double>(ticksPerSecond) /
         static_cast<double>(interval);
}

PathRun::PathRun(const MotionSettings &settings, OpSource &source, const StepPoint &position)
    : settings_(settings), source_(source), position_(position) {}

RunOutcome PathRun::Run(LiveProgress &progress, const std::function<void()> &meanwhile) {
  if (ended_) {
    return {RunEnd::done, 0, position_, {}};
  }
  progress.Start(position_);
  progress.op.store(resumeAt_, std::memory_order_relaxed);
  ItemRing ring(kRingCapacity);
  RunFeed feed(*this, progress);
  bool more = feed.Fill(ring);
  PathWorker worker(ring, settings_.output, position_, progress);
  const bool ran = lptt::RunToEnd(
      worker, "job not started: no worker thread", [&worker] { return worker.done(); },
      [&]() -> std::chrono::microseconds {
        if (more && !ring.full()) {
          more = feed.Fill(ring);
        }
        if (meanwhile) {
          meanwhile();
        }
        return more ? kRoomPause : std::chrono::milliseconds(1);
      });
  if (!ran) {
    return {RunEnd::noWorker, 0, position_, {}};
  }
  RunOutcome outcome = worker.outcome();
  position_ = outcome.position;
  switch (outcome.end) {
  case RunEnd::paused:
    resumeAt_ = worker.endedAt() + 1;
    break;
  case RunEnd::stopped:
    resumeAt_ = worker.endedAt();
    break;
  case RunEnd::done:
    resumeAt_ = worker.endedAt();
    ended_ = sourceEnded_; // else a stream that had nothing more for a while
    break;
  default:
    ended_ = true;
    break;
  }
  return outcome;
}

class JobTimer::Impl {
public:
  Impl(const MotionSettings &settings, const StepPoint &start) : feeder_(settings, start) {}
  void Add(const Op &op) {
    feeder_.Add(op, 0);
    Sum();
  }
  double Seconds() {
    feeder_.EndPath();
    Sum();
    return seconds_;
  }

private:
  void Sum() {
    for (const PathItem &item : feeder_.Ready()) {
      seconds_ += item.seconds;
    }
    feeder_.Ready().clear();
  }
  Feeder feeder_;
  double seconds_ = 0;
};

JobTimer::JobTimer(const MotionSettings &settings, const StepPoint &start)
    : impl_(std::make_unique<Impl>(settings, start)) {}

JobTimer::~JobTimer() = default;

void JobTimer::Add(const Op &op) {
  impl_->Add(op);
}

double JobTimer::Seconds() {
  return impl_->Seconds();
}

RunOutcome RunPlan(const JobPlan &plan, const MotionSettings &settings, const StepPoint &position,
                   LiveProgress &progress) {
  OpsSource source(plan.ops);
  PathRun run(settings, source, position);
  return run.Run(progress);
}

} // namespace job
