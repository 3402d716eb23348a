// path_feeder.h - motion's own: the ops of a run turned into items and planned, for the run that
// works them out into step events (path_run.cpp) and for the job timer, which only sums them.
#pragma once

#include "motion/motion_profile.h"
#include "motion/planner.h"
#include "motion/run_types.h"
#include "motion/segments.h"

#include "lptt/lptt.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace motion {

// The longest any axis takes to take up its start-frequency jump at its acceleration.
inline double SettleSeconds(const PathLimits &limits) {
  double seconds = 0;
  for (const AxisLimits &axis : limits.axes) {
    if (axis.acceleration > 0) {
      seconds = std::max(seconds, axis.jumpSpeed / axis.acceleration);
    }
  }
  return seconds;
}

// An op as the feeder runs it.
struct Item {
  enum class Kind : std::uint8_t { segment, dwell, pin14, pause, vectorMove, stand, end };
  Kind kind = Kind::segment;
  Segment segment;         // a segment
  bool stopsAfter = false; // the path stops after it (G61)
  double seconds = 0;      // a dwell; a vector move's planned time
  bool on = false;         // pin 14
  lptt::VektorfahrtRequest vector;
  std::uint64_t number = 0;
  std::uint32_t line = 0;
  Vec3 point; // where the path stands at it (all but segments)
};

// An item ready to be worked out into events: a segment with its speed profile, or another.
struct Ready {
  Item item;
  MotionProfile profile;
};

// The ops of a run turned into items and planned: segments as the look-ahead commits them (or a
// vector move each in segment mode), the ops that are no motion where the path stops for them.
class PathFeeder {
public:
  PathFeeder(const MotionSettings &settings, const PathLimits &limits, const StepPoint &steps,
             const Vec3 &point)
      : settings_(settings), limits_(limits), planner_(limits), cursor_(point), cursorSteps_(steps),
        settleSeconds_(SettleSeconds(limits)), stoodSeconds_(settleSeconds_) {}

  void Add(const Op &op, std::uint64_t number) {
    if (const auto *move = std::get_if<Move>(&op)) {
      AddMove(*move, number);
      return;
    }
    Item item;
    item.number = number;
    item.line = LineOf(op);
    item.point = cursor_;
    item.kind = Item::Kind::pause;
    if (const auto *dwell = std::get_if<Dwell>(&op)) {
      item.kind = Item::Kind::dwell;
      item.seconds = dwell->seconds;
    } else if (const auto *pin = std::get_if<Pin14>(&op)) {
      item.kind = Item::Kind::pin14;
      item.on = pin->on;
    }
    Push(item);
  }

  // Queues `item` as it is: a segment into the look-ahead, the others after what it holds. The
  // newest segment is held back until the next one comes, so that the corner between them can
  // be rounded (RoundCorner): the path goes on through it at what the blend allows.
  void Push(const Item &item) {
    if (item.kind != Item::Kind::segment) {
      EndPath();
      ready_.push_back({item, {}});
      stoodSeconds_ =
          stoodSeconds_.value_or(0) + (item.kind == Item::Kind::dwell ? item.seconds : 0);
      return;
    }
    held_ = PlanUpTo(held_, Relimited(item.segment, limits_), limits_,
                     [this](const Segment &segment) { Plan(segment, false); });
    if (item.stopsAfter) {
      Plan(*std::exchange(held_, std::nullopt), true);
    }
  }

  // The path stops after what is queued: all of it is committed.
  void EndPath() {
    PlanHeld();
    planner_.EndPath();
    while (CommitOldest()) {
    }
  }

  // Commits the oldest queued segment, the one held back too when it is the last; false when
  // none is queued.
  bool CommitOldest() {
    if (planner_.Queued() == 0) {
      PlanHeld();
    }
    const auto committed = planner_.Commit();
    if (committed) {
      Commit(*committed);
    }
    return committed.has_value();
  }

  bool Queued() const { return planner_.Queued() > 0 || held_; }
  std::deque<Ready> &Readied() { return ready_; }

  // What is queued, as items again, oldest first (for planning it anew).
  void TakeQueued(std::vector<Item> &items) {
    for (Ready &ready : ready_) {
      items.push_back(ready.item);
    }
    for (std::size_t index = 0; index < planner_.Queued(); ++index) {
      Item item;
      item.segment = planner_.QueuedSegment(index);
      item.stopsAfter = stopsAfter_[index];
      item.number = item.segment.number;
      item.line = item.segment.line;
      items.push_back(item);
    }
    if (held_) {
      Item item;
      item.segment = *held_;
      item.number = held_->number;
      item.line = held_->line;
      items.push_back(item);
    }
  }

  // Starts planning anew under `limits`, the path going on at `speed` (0: from rest, which the
  // axes stand at, settled).
  void Restart(const PathLimits &limits, double speed) {
    stoodSeconds_ = speed > 0 ? std::nullopt : std::optional<double>(settleSeconds_);
    limits_ = limits;
    planner_ = Planner(limits);
    if (speed > 0) {
      planner_.StartAt(speed);
    }
    ready_.clear();
    stopsAfter_.clear();
    held_.reset();
  }

  const PathLimits &Limits() const { return limits_; }

private:
  void AddMove(const Move &move, std::uint64_t number) {
    const Vec3 from = cursor_;
    const StepPoint fromSteps = cursorSteps_;
    cursor_ = move.end;
    cursorSteps_ = move.target;
    if (settings_.segmentBySegment) {
      AddVectorMove(move, fromSteps, number);
      return;
    }
    auto segment = SegmentOf(from, move, move.target, limits_);
    if (!segment) {
      return;
    }
    segment->number = number;
    Item item;
    item.segment = *segment;
    item.stopsAfter = move.exactStop;
    item.number = number;
    item.line = move.line;
    Push(item);
  }

  void AddVectorMove(const Move &move, const StepPoint &fromSteps, std::uint64_t number) {
    const StepPoint delta = {move.target[0] - fromSteps[0], move.target[1] - fromSteps[1],
                             move.target[2] - fromSteps[2]};
    if (delta == StepPoint{}) {
      return;
    }
    Item item;
    item.kind = Item::Kind::vectorMove;
    item.vector = VectorMoveFor(*settings_.machine, delta, move.feedMmPerMin);
    item.seconds = PlannedSeconds(item.vector);
    item.number = number;
    item.line = move.line;
    item.point = move.end;
    ready_.push_back({item, {}});
  }

  // Queues a segment into the look-ahead, and the path's stop after it when it has one.
  void Plan(const Segment &segment, bool stopsAfter) {
    stopsAfter_.push_back(stopsAfter);
    if (auto committed = planner_.Push(segment)) {
      Commit(*committed);
    }
    if (stopsAfter) {
      planner_.EndPath();
    }
  }

  // The segment held back goes on without a blend at its end.
  void PlanHeld() {
    if (held_) {
      Plan(*std::exchange(held_, std::nullopt), false);
    }
  }

  void Commit(const PlannedSegment &planned) {
    if (stoodSeconds_ && *stoodSeconds_ < settleSeconds_) {
      // A path starts from rest no sooner after the last one stopped than the axes' jumps take
      // to settle: an axis that stopped with its start-frequency jump and starts back the other
      // way must not change its speed by two jumps at once.
      Item settle;
      settle.kind = Item::Kind::dwell;
      settle.seconds = settleSeconds_ - *stoodSeconds_;
      settle.number = planned.segment.number;
      settle.line = planned.segment.line;
      settle.point = planned.segment.from;
      ready_.push_back({settle, {}});
    }
    stoodSeconds_ = stopsAfter_.front() ? std::optional<double>(0) : std::nullopt;
    Item item;
    item.segment = planned.segment;
    item.stopsAfter = stopsAfter_.front();
    item.number = planned.segment.number;
    item.line = planned.segment.line;
    stopsAfter_.pop_front();
    ready_.push_back({item, ProfileOf(planned)});
  }

  MotionSettings settings_;
  PathLimits limits_;
  Planner planner_;
  Vec3 cursor_;                 // where the last op added ends, mm
  StepPoint cursorSteps_;       // and in steps
  std::deque<bool> stopsAfter_; // of each segment queued in the planner
  std::optional<Segment> held_; // the newest segment, until the next rounds its end
  double settleSeconds_;
  std::optional<double> stoodSeconds_; // how long the path has stood since it stopped; none: moving
  std::deque<Ready> ready_;
};

// The seconds an item takes when it is run: its profile's, a dwell's, a vector move's.
inline double SecondsOf(const Ready &ready) {
  return ready.item.kind == Item::Kind::segment ? ready.profile.Duration() : ready.item.seconds;
}

} // namespace motion
