// path_run.cpp - a run of ops: a feeder on the calling thread, a step loop on the worker.
//
// The feeder. Ops come from a source one at a time; the ones taken and not yet finished are
// kept, so that a run that ended at a pause or a hold goes on with them. The feeder plans the
// path on its exact geometry with look-ahead and works out, a quarter of a second ahead of the
// worker, every step event: when each axis's exact position along the planned motion crosses
// the middle between two steps (StepGenerator), in seconds of one schedule for the whole run.
// Whatever changes the future (a feed hold or stop, an override) takes the events the worker has
// not yet taken back from the ring and plans again from where the next of them would have been:
// braking along the path at the acceleration to a stand, or on at the new speeds, never by a
// jump. A stream that has nothing ready yet gets what is planned committed before the worker runs
// dry, and, once everything ran and nothing comes, the run ends with the axes standing.
//
// The step loop runs on the worker (path_worker.h).
#include "motion/path_run.h"

#include "motion/path_feeder.h"
#include "motion/path_worker.h"

#include "lptt/lptt.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace motion {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRingCapacity = 16384;
// How far ahead of the worker the events are worked out, in seconds of the schedule.
constexpr double kLeadSeconds = 0.25;
constexpr auto kRoomPause = std::chrono::microseconds(200);
// A stream that has nothing ready: planned motion is committed once the worker has less than
// this much ahead of it, and the run ends once everything ran and nothing came for the idle time.
constexpr double kLowWaterSeconds = 0.25;
constexpr auto kIdleEnd = std::chrono::milliseconds(500);

// An item whose events are in the ring or being made.
struct Live {
  std::uint64_t id = 0;
  Ready ready;
  double origin = 0; // seconds of the schedule at its start
  std::uint64_t lastEvent = 0;
};

// What the feeder knows of each event in the ring, to take it back and plan again from there.
struct Shadow {
  std::uint64_t live = 0;
  double s = 0; // mm along the live segment
  double seconds = 0;
  StepPoint stepsBefore{};
};

// Where the run stands when its future is planned again: in which live item (none: between
// items), how far along it, at what time, with the axes at which steps, and how fast.
struct CutPoint {
  std::optional<std::uint64_t> live;
  double s = 0;
  double seconds = 0;
  StepPoint steps{};
  double speed = 0;
};

// The limits in force for the overrides the settings point at.
PathLimits OverriddenLimits(const MotionSettings &settings) {
  PathLimits limits = settings.limits;
  if (settings.feedOverride != nullptr) {
    limits.feedOverride = settings.feedOverride->load(std::memory_order_relaxed) / 100.0;
  }
  if (settings.rapidOverride != nullptr) {
    limits.rapidOverride = settings.rapidOverride->load(std::memory_order_relaxed) / 100.0;
  }
  return limits;
}

// Each axis's step period at its max frequency, in the worker's ticks (rounded down, so that a
// plan at the max frequency is never held back).
std::array<std::int64_t, 3> ShortestIntervals(const PathLimits &limits) {
  std::array<std::int64_t, 3> intervals{};
  for (std::size_t axis = 0; axis < intervals.size(); ++axis) {
    const double maxFrequency = limits.axes[axis].maxSpeed * limits.axes[axis].stepsPerMm;
    if (maxFrequency > 0) {
      intervals[axis] = static_cast<std::int64_t>(
          static_cast<double>(PathWorker::TicksPerSecond()) / maxFrequency);
    }
  }
  return intervals;
}

// A run no front end asks anything of: it follows stop signals alone.
const StopIntents kNoIntents;

} // namespace

// The feeding of one Run: the ops the run took and did not finish first, then the source's,
// planned, worked out into events and pushed into the ring ahead of the worker.
class RunFeed {
public:
  RunFeed(PathRun &run, LiveProgress &progress, EventRing &ring)
      : run_(run), progress_(progress), ring_(ring), shadows_(kRingCapacity),
        feeder_(run.settings_, OverriddenLimits(run.settings_), run.position_, run.point_),
        generator_(ScalesOf(run.settings_.limits), run.position_), vectors_(kRingCapacity),
        replayNext_(run.resumeAt_), stallsSeen_(progress.stalls.load(std::memory_order_acquire)),
        intents_(run.settings_.intents != nullptr ? *run.settings_.intents : kNoIntents) {}

  const std::vector<lptt::VektorfahrtRequest> &Vectors() const { return vectors_; }
  const StopIntents &Intents() const { return intents_; }

  // Pushes events while the ring has room and the lead allows, taking more ops as needed, and
  // takes back and plans anew what a hold, a stop or an override changes; false once the run has
  // pushed its last event.
  bool Fill() {
    Forget();
    if (const std::uint64_t stalls = progress_.stalls.load(std::memory_order_acquire);
        stalls != stallsSeen_) {
      stallsSeen_ = stalls;
      AfterStall();
    }
    // Also once the run's last event is pushed: a stop must take back a dwell and the moves
    // after it however near the end they are.
    if (!braking_ && !(ended_ && ring_.Taken() == ring_.Pushed())) {
      if (intents_.Pending() == StopIntents::Brake::rampDown) {
        Brake(); // in segment mode only the vector move running ramps down, on its own
      } else if (const PathLimits limits = OverriddenLimits(run_.settings_);
                 !run_.settings_.segmentBySegment &&
                 (limits.feedOverride != feeder_.Limits().feedOverride ||
                  limits.rapidOverride != feeder_.Limits().rapidOverride)) {
        PlanAgain(limits);
      }
    }
    while (!ended_ && !ring_.Full() && Ahead() < kLeadSeconds) {
      if (!EmitOne()) {
        break;
      }
    }
    PublishSpeed();
    return !ended_;
  }

  // Where the path stands after the run ended at event `at` of the ring, exactly.
  Vec3 PointAt(std::uint64_t at) const {
    if (at >= ring_.Pushed()) {
      return lastPoint_;
    }
    const Shadow &shadow = shadows_[at % shadows_.size()];
    const Live *live = Find(shadow.live);
    if (live == nullptr) {
      return lastPoint_;
    }
    const Item &item = live->ready.item;
    return item.kind == Item::Kind::segment ? item.segment.PointAt(shadow.s) : item.point;
  }
  // The op of the item of event `at`.
  std::uint64_t NumberAt(std::uint64_t at) const {
    const Live *live = at < ring_.Pushed() ? Find(shadows_[at % shadows_.size()].live) : nullptr;
    return live != nullptr ? live->ready.item.number : run_.taken_;
  }

private:
  // One more event into the ring, working out and planning more as needed; false when nothing
  // is ready now.
  bool EmitOne() {
    if (generating_) {
      StepGenerator::Next next;
      if (generator_.Take(next)) {
        PushStep(next);
        return true;
      }
      generating_ = false;
      clock_ = generator_.EndSeconds();
      exitSpeed_ = live_.back().ready.profile.Exit();
      lastPoint_ = live_.back().ready.item.segment.to;
      return true;
    }
    if (!feeder_.Readied().empty()) {
      Start(feeder_.Readied().front());
      feeder_.Readied().pop_front();
      return true;
    }
    return TakeMore();
  }

  // Begins a ready item: its mark, then its events.
  void Start(const Ready &ready) {
    Live live{nextLive_++, ready, clock_, ring_.Pushed()};
    live_.push_back(live);
    const Item &item = ready.item;
    StepEvent mark;
    mark.kind = StepEvent::Kind::mark;
    mark.number = item.number;
    mark.line = item.line;
    mark.ticks = Ticks(clock_);
    Push(mark, 0);
    switch (item.kind) {
    case Item::Kind::segment:
      generator_.Begin(item.segment, ready.profile, clock_);
      generating_ = true;
      restartNext_ = restartNext_ || ready.profile.Entry() <= 0;
      return;
    case Item::Kind::dwell:
      clock_ += item.seconds;
      PushOther(StepEvent::Kind::dwell, 0);
      break;
    case Item::Kind::pin14:
      PushOther(StepEvent::Kind::pin14, item.on ? 1 : 0);
      break;
    case Item::Kind::vectorMove: {
      const std::uint64_t slot = ring_.Pushed() % vectors_.size();
      vectors_[slot] = item.vector;
      clock_ += item.seconds;
      PushOther(StepEvent::Kind::vectorMove, 0, slot);
      break;
    }
    case Item::Kind::pause:
      PushOther(StepEvent::Kind::pause, 0);
      ended_ = true;
      break;
    case Item::Kind::stand:
    case Item::Kind::end:
      if (item.kind == Item::Kind::stand) {
        stand_->event = ring_.Pushed();
      }
      PushOther(StepEvent::Kind::end, item.kind == Item::Kind::stand ? 1 : 0);
      ended_ = true;
      break;
    }
    exitSpeed_ = 0;
    lastPoint_ = item.point;
    restartNext_ = true; // after any of these the path starts from rest
  }

  void PushStep(const StepGenerator::Next &next) {
    Live &live = live_.back();
    StepEvent event;
    event.kind = StepEvent::Kind::step;
    event.axes = next.axes;
    event.forward = next.forward;
    event.ticks = Ticks(next.seconds);
    event.restart = restartNext_;
    event.senseInput = next.lead;
    // Taken at speed: the worker must not run out of events after it.
    event.level = live.ready.profile.SpeedAt(next.s) > live.ready.item.segment.startSpeed ? 1 : 0;
    restartNext_ = false;
    Push(event, next.s);
    stepsBefore_ = generator_.Steps();
  }

  void PushOther(StepEvent::Kind kind, std::uint8_t level, std::uint64_t index = 0) {
    StepEvent event;
    event.kind = kind;
    event.level = level;
    event.index = index;
    event.number = live_.back().ready.item.number;
    event.line = live_.back().ready.item.line;
    event.ticks = Ticks(clock_);
    Push(event, 0);
  }

  // Pushes an event of the newest live item (the ring has room: Fill looks first), with what
  // taking it back needs: where it falls, and the axes as they stood before it.
  void Push(const StepEvent &event, double s) {
    const std::uint64_t number = ring_.Pushed();
    shadows_[number % shadows_.size()] = {live_.back().id, s, Seconds(event.ticks), stepsBefore_};
    ring_.TryPush(event);
    live_.back().lastEvent = number;
  }

  // Takes the next op into the planning; false when none is ready now.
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
      QueueEnd(Item::Kind::end, run_.taken_);
      return true;
    case OpSource::Next::wait:
      break;
    }
    return Starving();
  }

  // `line` is the program line the end is told at: where the path stands.
  void QueueEnd(Item::Kind kind, std::uint64_t number, std::uint32_t line = 0) {
    Item end;
    end.kind = kind;
    end.number = number;
    end.line = line;
    end.point = lastPoint_;
    feeder_.Readied().push_back({end, {}});
  }

  // The source has nothing ready: what is planned is committed before the worker runs dry, and
  // the run ends once all of it ran and nothing came for a while.
  bool Starving() {
    if (feeder_.Queued()) {
      return Ahead() < kLowWaterSeconds && feeder_.CommitOldest();
    }
    const auto now = Clock::now();
    if (!idleSince_) {
      idleSince_ = now;
    }
    if (ring_.Ahead() == 0 && now - *idleSince_ >= kIdleEnd) {
      QueueEnd(Item::Kind::end, run_.taken_);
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

  // Ops and items the worker has finished need no keeping.
  void Forget() {
    const std::uint64_t taken = ring_.Taken();
    while (live_.size() > 1 && live_.front().lastEvent + 1 < taken) {
      live_.pop_front();
    }
    auto &pending = run_.pending_;
    const std::uint64_t running = progress_.op.load(std::memory_order_relaxed);
    while (!pending.empty() && pending.front().number < std::min(running, replayNext_)) {
      pending.pop_front();
    }
  }

  // Seconds of the schedule between the event the worker waits for and the newest pushed.
  double Ahead() const {
    const std::uint64_t taken = ring_.Taken();
    if (taken >= ring_.Pushed()) {
      return 0;
    }
    return clockAhead() - shadows_[taken % shadows_.size()].seconds;
  }
  double clockAhead() const {
    return ring_.Pushed() == 0 ? 0 : shadows_[(ring_.Pushed() - 1) % shadows_.size()].seconds;
  }

  // The speed at the worker's place, for the displays.
  void PublishSpeed() {
    const std::uint64_t taken = ring_.Taken();
    double speed = 0;
    if (taken < ring_.Pushed()) {
      const Shadow &shadow = shadows_[taken % shadows_.size()];
      const Live *live = Find(shadow.live);
      if (live != nullptr && live->ready.item.kind == Item::Kind::segment) {
        speed = live->ready.profile.SpeedAt(shadow.s);
      }
    }
    progress_.speed.store(speed, std::memory_order_relaxed);
  }

  // ---- Planning the future anew.

  // Takes back what the worker has not taken and says where the run then stands.
  CutPoint Cut() {
    const std::uint64_t pushed = ring_.Pushed();
    std::uint64_t at = ring_.Taken();
    while (!ring_.Cut(at)) {
      at = ring_.Taken();
    }
    // A run's end or pause that was pushed is taken back with the rest; one the worker took
    // meanwhile stays the end: nothing more may be taken from the source after it.
    ended_ = ended_ && at >= pushed;
    CutPoint cut;
    if (at < pushed) {
      const Shadow &shadow = shadows_[at % shadows_.size()];
      cut = {shadow.live, shadow.s, shadow.seconds, shadow.stepsBefore, 0};
    } else if (generating_) {
      StepGenerator ahead = generator_; // where its next event would fall
      StepGenerator::Next next;
      const bool more = ahead.Take(next);
      cut = {live_.back().id, more ? next.s : live_.back().ready.item.segment.lengthMm,
             more ? next.seconds : generator_.EndSeconds(), generator_.Steps(), 0};
    } else {
      cut = {std::nullopt, 0, clock_, generator_.Steps(), exitSpeed_};
    }
    if (const Live *live = cut.live ? Find(*cut.live) : nullptr;
        live != nullptr && live->ready.item.kind == Item::Kind::segment) {
      cut.speed = live->ready.profile.SpeedAt(cut.s);
    }
    return cut;
  }

  // The items from the cut on, oldest first: what is left of the one it falls in, and all after.
  std::vector<Item> ItemsFrom(const CutPoint &cut) {
    std::vector<Item> items;
    if (cut.live) {
      const auto first = static_cast<std::size_t>(*cut.live - live_.front().id);
      for (std::size_t index = first; index < live_.size(); ++index) {
        Item item = live_[index].ready.item;
        if (item.kind == Item::Kind::segment && index == first) {
          const auto rest = RestOf(item.segment, cut.s, feeder_.Limits());
          if (!rest) {
            continue;
          }
          item.segment = *rest;
        }
        items.push_back(item);
      }
      live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(first), live_.end());
      nextLive_ = *cut.live; // the ids stay in a row
    }
    feeder_.TakeQueued(items);
    generator_ = StepGenerator(ScalesOf(run_.settings_.limits), cut.steps);
    stepsBefore_ = cut.steps;
    generating_ = false;
    clock_ = cut.seconds;
    if (!items.empty()) {
      const Item &first = items.front();
      lastPoint_ = first.kind == Item::Kind::segment ? first.segment.from : first.point;
    }
    return items;
  }

  // An override changed: the rest of the path planned again under the new limits, going on at
  // the speed it has where the worker is.
  void PlanAgain(const PathLimits &limits) {
    const CutPoint cut = Cut();
    PlanFrom(cut, limits, cut.speed);
  }

  void PlanFrom(const CutPoint &cut, const PathLimits &limits, double speed) {
    const std::vector<Item> items = ItemsFrom(cut);
    feeder_.Restart(limits, speed);
    for (const Item &item : items) {
      feeder_.Push(item);
    }
  }

  // The motors stalled and stand at the event the worker did not take: the rest is planned again
  // from rest there, so that they ramp up again; while braking, the run ends there, standing.
  void AfterStall() {
    const CutPoint cut = Cut();
    if (braking_) {
      BrakeFrom(cut, 0);
      return;
    }
    PlanFrom(cut, feeder_.Limits(), 0);
    restartNext_ = true;
  }

  // A feed hold or a stop: braking along the path at each segment's acceleration from where the
  // worker is, through as many segments as it takes, until the speed is down to the start speed
  // of the segment it is in, from which the axes stop at once; then the run ends, standing.
  void Brake() {
    braking_ = true;
    const CutPoint cut = Cut();
    BrakeFrom(cut, cut.speed);
  }

  void BrakeFrom(const CutPoint &cut, double speed) {
    const std::vector<Item> items = ItemsFrom(cut);
    feeder_.Restart(feeder_.Limits(), 0);
    std::uint64_t standsIn = items.empty() ? run_.taken_ : items.front().number;
    std::uint32_t standsAtLine = items.empty() ? 0 : items.front().line;
    for (const Item &item : items) {
      standsIn = item.number;
      standsAtLine = item.line;
      if (item.kind != Item::Kind::segment || speed <= item.segment.startSpeed) {
        break;
      }
      const Segment &segment = item.segment;
      const double stop = segment.startSpeed;
      const double brakingMm = (speed * speed - stop * stop) / (2 * segment.acceleration);
      const double length = std::min(brakingMm, segment.lengthMm);
      const double exit =
          brakingMm <= segment.lengthMm ? stop : BrakedSpeed(speed, segment.acceleration, length);
      Item piece = item;
      piece.segment.to = segment.PointAt(length);
      piece.segment.toSteps = StepPointOf(piece.segment.to, feeder_.Limits());
      piece.segment.lengthMm = length;
      feeder_.Readied().push_back(
          {piece, MotionProfile(speed, speed, exit, segment.acceleration, length)});
      lastPoint_ = piece.segment.to;
      speed = exit;
      if (brakingMm <= segment.lengthMm) {
        break;
      }
    }
    stand_ = {standsIn, lastPoint_, std::nullopt};
    QueueEnd(Item::Kind::stand, standsIn, standsAtLine);
  }

  const Live *Find(std::uint64_t id) const {
    if (live_.empty() || id < live_.front().id || id > live_.back().id) {
      return nullptr;
    }
    return &live_[static_cast<std::size_t>(id - live_.front().id)];
  }

  static std::int64_t Ticks(double seconds) {
    // Held far below the counter's range: a move's time is bounded (feeds of a step a minute at
    // the slowest), but no number may overflow a deadline.
    return std::llround(
        std::min(seconds * static_cast<double>(PathWorker::TicksPerSecond()), 1e18));
  }
  static double Seconds(std::int64_t ticks) {
    return static_cast<double>(ticks) / static_cast<double>(PathWorker::TicksPerSecond());
  }

  PathRun &run_;
  LiveProgress &progress_;
  EventRing &ring_;
  std::vector<Shadow> shadows_;
  PathFeeder feeder_;
  StepGenerator generator_;
  StepPoint stepsBefore_ = run_.position_;
  std::deque<Live> live_;
  // Vector moves (segment mode), in the slot of their event: written before it is pushed.
  std::vector<lptt::VektorfahrtRequest> vectors_;
  std::uint64_t nextLive_ = 0;
  std::uint64_t replayNext_;
  std::uint64_t stallsSeen_; // the worker's stalls the feeder planned again after
  const StopIntents &intents_;
  double clock_ = 0;     // seconds of the schedule where the next item starts
  double exitSpeed_ = 0; // of the last item worked out
  Vec3 lastPoint_ = run_.point_;
  bool generating_ = false;
  bool restartNext_ = true;
  bool braking_ = false;
  bool ended_ = false;
  std::optional<Clock::time_point> idleSince_;

public:
  // Where a hold or stop made the path stand: the op, the point, and the event that ends the run
  // there once the braking has run.
  struct Stand {
    std::uint64_t number = 0;
    Vec3 point;
    std::optional<std::uint64_t> event;
  };
  std::optional<Stand> stand_;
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
  return {&machine, PathLimitsOf(machine), segmentBySegment, output, nullptr, nullptr, {}};
}

void LiveProgress::Start(const StepPoint &at) {
  for (std::size_t axis = 0; axis < at.size(); ++axis) {
    position[axis].store(at[axis], std::memory_order_relaxed);
  }
  speed.store(0, std::memory_order_relaxed);
  plannedDone.store(0, std::memory_order_relaxed);
}

StepPoint LiveProgress::Position() const {
  return {position[0].load(std::memory_order_relaxed), position[1].load(std::memory_order_relaxed),
          position[2].load(std::memory_order_relaxed)};
}

PathRun::PathRun(const MotionSettings &settings, OpSource &source, const StepPoint &position)
    : settings_(settings), source_(source), position_(position),
      point_(MillimetresOf(ScalesOf(settings.limits), position)) {}

void PathRun::MovedTo(const StepPoint &position) {
  position_ = position;
  point_ = MillimetresOf(ScalesOf(settings_.limits), position);
}

RunOutcome PathRun::Run(LiveProgress &progress, const std::function<void()> &meanwhile) {
  if (ended_) {
    return {RunEnd::done, 0, position_, {}};
  }
  progress.Start(position_);
  progress.op.store(resumeAt_, std::memory_order_relaxed);
  EventRing ring(kRingCapacity);
  RunFeed feed(*this, progress, ring);
  bool more = feed.Fill();
  PathWorker worker({ring, feed.Vectors(), feed.Intents(), settings_.output, position_, progress,
                     settings_.probe, ShortestIntervals(settings_.limits)});
  const bool ran = lptt::RunToEnd(
      worker, "job not started: no worker thread", [&worker] { return worker.done(); },
      [&]() -> std::chrono::microseconds {
        more = feed.Fill();
        if (meanwhile) {
          meanwhile();
        }
        return more ? kRoomPause : std::chrono::milliseconds(1);
      });
  if (!ran) {
    return {RunEnd::noWorker, 0, position_, {}};
  }
  RunOutcome outcome = worker.outcome();
  // A run that ended before its first line began (a stop right after a resume) is where the one
  // before it ended.
  outcome.line = outcome.line != 0 ? outcome.line : lastLine_;
  lastLine_ = outcome.line;
  position_ = outcome.position;
  const std::uint64_t at = worker.endedAt();
  switch (outcome.end) {
  case RunEnd::paused:
    resumeAt_ = feed.NumberAt(at) + 1;
    point_ = feed.PointAt(at);
    break;
  case RunEnd::stopped:
    if (feed.stand_ && feed.stand_->event == at) {
      resumeAt_ = feed.stand_->number;
      // In segment mode the moves go from step to step, and a stand before one that has not
      // begun is where the axes stand.
      point_ = settings_.segmentBySegment ? MillimetresOf(ScalesOf(settings_.limits), position_)
                                          : feed.stand_->point;
    } else {
      // Stopped at once (also while braking), or in a vector move: the op it was in, from where
      // the axes stand.
      resumeAt_ = progress.op.load(std::memory_order_relaxed);
      point_ = MillimetresOf(ScalesOf(settings_.limits), position_);
    }
    break;
  case RunEnd::done:
    resumeAt_ = taken_;
    point_ = feed.PointAt(at);
    ended_ = sourceEnded_; // else a stream that had nothing more for a while
    break;
  default:
    ended_ = true;
    break;
  }
  return outcome;
}

RunOutcome RunPlan(const JobPlan &plan, const MotionSettings &settings, const StepPoint &position,
                   LiveProgress &progress) {
  OpsSource source(plan.ops);
  PathRun run(settings, source, position);
  return run.Run(progress);
}

} // namespace motion
