// step_events.h - a planned path turned into step events ahead of the worker: each axis steps
// when its exact position along the planned motion crosses the middle between two steps, so that
// no axis is ever more than half a step from the path; the events go to the worker through a ring
// whose future the feeder may take back (a hold, a stop, an override), so that the worker only
// waits for each deadline and writes.
#pragma once

#include "gcode/units.h"
#include "motion/planner.h"
#include "motion/vocabulary.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <vector>

namespace motion {

// One thing the worker does at its time. Events of equal deadline are one event (a diagonal's
// axes step together).
struct StepEvent {
  enum class Kind : std::uint8_t {
    step,       // the axes in `axes` step, each forward where its bit in `forward` is set
    mark,       // an op begins: `number` and `line` for the displays; nothing waits
    dwell,      // the motors stand until the deadline, which a stop ends
    pin14,      // pin 14 to `level`
    pause,      // an operator's pause: the run ends here, standing
    vectorMove, // a vector move of its own (segment mode): `index` into the feeder's moves
    end,        // the run ends here, standing
  };
  Kind kind = Kind::end;
  std::uint8_t axes = 0;
  std::uint8_t forward = 0;
  std::uint8_t level = 0;
  // The path comes from rest here: the schedule starts anew at this event rather than as late.
  bool restart = false;
  // The reference input and a stop at once are looked at after this step: at each step of a
  // segment's lead axis, as often as the vector moves look, and not at the other axes' steps in
  // between.
  bool senseInput = false;
  std::uint32_t line = 0;
  std::int64_t ticks = 0;   // the deadline, from the run's time origin
  std::uint64_t number = 0; // the op it belongs to
  std::uint64_t index = 0;  // vectorMove: which
};

// One producer (the feeder), one consumer (the worker), no lock. The feeder may take back the
// events the worker has not yet taken (Cut): the worker takes an event (Take) only after its
// wait, and both sides meet on two sequentially consistent atomics, so that an event is either
// taken or taken back, never both.
class EventRing { // NOLINT(clang-analyzer-optin.performance.Padding): the padding is the point
public:
  // `capacity` slots, rounded up to a power of two so that the worker finds an event's place with
  // a mask, not a division; they hold one event fewer (see Room()).
  explicit EventRing(std::size_t capacity)
      : events_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(events_.size() - 1) {}

  // Feeder: appends an event when there is room.
  bool TryPush(const StepEvent &event);
  bool Full() const;
  // Feeder: events pushed and not yet taken.
  std::uint64_t Ahead() const { return Pushed() - Taken(); }
  std::uint64_t Pushed() const { return tail_.load(std::memory_order_relaxed); }
  std::uint64_t Taken() const { return head_.load(std::memory_order_acquire); }
  // Feeder: takes back every event from number `at` on; false when the worker has taken `at`
  // already (the ring is then as it was).
  bool Cut(std::uint64_t at);

  // What the worker holds of the event it waits for: its number, and how many cuts there had been
  // when it looked, so that an event taken back and pushed anew in the same slot is never taken
  // for the one it read.
  struct Ticket {
    std::uint64_t number = 0;
    std::uint64_t cuts = 0;
  };
  // Worker: the next event and its ticket, or nullptr when none is there yet (or it was taken
  // back: look again).
  const StepEvent *Front(Ticket &ticket) const;
  // Worker: whether the event of `ticket` (from Front) is still there, as read: nothing taken back
  // since. It may wait meanwhile.
  bool StillThere(const Ticket &ticket) const {
    // The event's fields read before are not taken past this look (a seqlock's reader).
    std::atomic_thread_fence(std::memory_order_acquire);
    return cuts_.load(std::memory_order_seq_cst) == ticket.cuts &&
           ticket.number < tail_.load(std::memory_order_seq_cst);
  }
  // Worker: takes the event of `ticket`; false when anything was taken back meanwhile (look again).
  bool Take(const Ticket &ticket);
  // How often events were taken back: a worker that finds the ring empty after one did not run
  // dry.
  std::uint64_t Cuts() const { return cuts_.load(std::memory_order_acquire); }

private:
  // One slot fewer than the ring has: the event the worker took last keeps its slot until it
  // takes the next, so that nothing is pushed into it while the worker still acts on it.
  std::uint64_t Room() const { return events_.size() - 1; }

  std::vector<StepEvent> events_;
  std::uint64_t mask_;
  alignas(64) std::atomic<std::uint64_t> head_{0}; // events taken
  alignas(64) std::atomic<std::uint64_t> tail_{0}; // events pushed
  std::atomic<std::uint64_t> cuts_{0};
};

// Where the step events of a segment come from: for each axis, the next crossing of the middle
// between two steps, at s = (boundary - from) / u; the axis whose crossing comes first along
// the path steps first (the same distance is the same time for every axis), at the time its
// profile gives for that point.
class StepGenerator {
public:
  // Steps per mm of each axis, and where the axes stand (steps) at the start.
  StepGenerator(const AxisScales &scales, const StepPoint &steps);

  // Begins `segment` under `profile`, its start at `origin` seconds of the run.
  void Begin(const Segment &segment, const MotionProfile &profile, double origin);
  // The next step event of the segment: its time in seconds of the run, where along it, the axes
  // that step and which of them forward, and whether the segment's lead axis (the one with the
  // most steps) is among them; false once every step of the segment is made.
  struct Next {
    double seconds = 0;
    double s = 0;
    std::uint8_t axes = 0;
    std::uint8_t forward = 0;
    bool lead = false;
  };
  bool Take(Next &next);
  // Where the axes stand after the events taken so far.
  const StepPoint &Steps() const { return steps_; }
  // Seconds of the run at the segment's end.
  double EndSeconds() const { return origin_ + profile_.Duration(); }

private:
  struct Axis {
    std::int64_t remaining = 0; // steps still to make in this segment (a line)
    int direction = 0;          // +1, -1: of the next step
    double sNext = 0;           // where its next crossing is, mm along the segment
  };
  // The next crossing of `axis` from where it stands, along a line.
  double CrossingOf(std::size_t axis) const;
  // Along a blend, where an axis may turn: its next crossing of either middle around it after
  // `after`, and the direction of that step; none (infinity) before the end.
  void NextBendCrossing(std::size_t axis, double after);
  bool TakeOnBend(Next &next);
  // The steps a rounding at the end still owes the axes, all at once.
  bool TakeOwed(Next &next);
  // Where the next crossing of any axis is; infinity when none is left.
  double FirstCrossing() const;
  // Steps the axes whose next crossing is at `s`; the event's axes, forward ones, lead.
  void StepAt(double s, Next &next);

  AxisScales scales_;
  StepPoint steps_;
  Segment segment_;
  MotionProfile profile_;
  double origin_ = 0;
  std::array<Axis, 3> axes_{};
  std::size_t lead_ = 0;
};

} // namespace motion
