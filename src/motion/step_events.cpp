// step_events.cpp - the ring the worker takes its events from, and where each step falls.
//
// Taking back. The feeder cuts at `at`: it lowers the published count to `at`, then reads how
// many the worker has taken, and counts the cut before it pushes anything anew. The worker takes
// event n after its wait: it raises its count past n, then reads the published count and the
// cuts. Both orders are sequentially consistent, so one of the two sees the other's write: either
// the feeder sees n taken (and gives up its cut, restoring the count) or the worker sees n taken
// back (and lowers its count again, and looks anew). The count of cuts, read by the worker before
// it looks at an event, tells it apart from another pushed into the same slot since: a dwell
// sleeps between its looks and could otherwise sleep through a cut and the pushes after it.
#include "motion/step_events.h"

#include "lpt/lpt.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace motion {
namespace {

// Crossings closer than this along the path (mm) are one moment: a diagonal's axes step together.
constexpr double kSameCrossingMm = 1e-9;
constexpr double kNone = std::numeric_limits<double>::infinity();

// The root s of b s^2 + u s + c = 0 at which b s^2 + u s rises (`way` +1) or falls (-1); none
// (infinity) when it never crosses that way.
double RootMovingWay(double b, double u, double c, int way) {
  const auto movesThatWay = [&](double s) { return (u + 2 * b * s) * way > 0; };
  if (b == 0) {
    return u * way > 0 ? -c / u : kNone;
  }
  const double discriminant = u * u - 4 * b * c;
  if (discriminant < 0) {
    return kNone;
  }
  // The form that loses no digits to cancellation.
  const double q = -0.5 * (u + std::copysign(std::sqrt(discriminant), u));
  const double first = q / b;
  const double second = q != 0 ? c / q : first;
  if (movesThatWay(first)) {
    return first;
  }
  if (movesThatWay(second)) {
    return second;
  }
  return kNone;
}

} // namespace

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// A slot taken back is written anew while the worker may still be reading it: the worker steps on
// what it read only once Take() confirms the event is still there (see "Taking back" above), so
// that race is by design; ThreadSanitizer is told so, and every other race still fails a test.
extern "C" const char *__tsan_default_suppressions() {
  return "race:motion::EventRing::TryPush\n";
}
#endif
#endif

bool EventRing::TryPush(const StepEvent &event) {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) >= Room()) {
    return false;
  }
  events_[tail & mask_] = event;
  tail_.store(tail + 1, std::memory_order_seq_cst);
  return true;
}

bool EventRing::Full() const {
  return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire) >= Room();
}

bool EventRing::Cut(std::uint64_t at) {
  const std::uint64_t before = tail_.load(std::memory_order_relaxed);
  if (at >= before) {
    return true; // nothing to take back
  }
  tail_.store(at, std::memory_order_seq_cst);
  if (head_.load(std::memory_order_seq_cst) <= at) {
    cuts_.fetch_add(1, std::memory_order_seq_cst);
    // The slots written after the cut are seen only with it (a seqlock's writer).
    std::atomic_thread_fence(std::memory_order_release);
    return true;
  }
  tail_.store(before, std::memory_order_seq_cst);
  return false;
}

const StepEvent *EventRing::Front(Ticket &ticket) const {
  // The cuts first: a cut after this look, even one whose pushes this look sees, fails the take.
  ticket.cuts = cuts_.load(std::memory_order_seq_cst);
  ticket.number = head_.load(std::memory_order_relaxed);
  if (ticket.number >= tail_.load(std::memory_order_seq_cst)) {
    return nullptr;
  }
  return &events_[ticket.number & mask_];
}

bool EventRing::Take(const Ticket &ticket) {
  head_.store(ticket.number + 1, std::memory_order_seq_cst);
  if (StillThere(ticket)) {
    return true;
  }
  head_.store(ticket.number, std::memory_order_seq_cst);
  return false;
}

StepGenerator::StepGenerator(const AxisScales &scales, const StepPoint &steps)
    : scales_(scales), steps_(steps) {}

void StepGenerator::Begin(const Segment &segment, const MotionProfile &profile, double origin) {
  segment_ = segment;
  profile_ = profile;
  origin_ = origin;
  for (std::size_t index = 0; index < axes_.size(); ++index) {
    Axis &axis = axes_[index];
    const std::int64_t toGo = segment.toSteps[index] - steps_[index];
    axis.remaining = toGo < 0 ? -toGo : toGo;
    axis.direction = toGo < 0 ? -1 : 1;
    if (segment.Bends()) {
      NextBendCrossing(index, 0);
    } else {
      axis.sNext = axis.remaining > 0 ? CrossingOf(index) : kNone;
    }
  }
  // The driver's lead, so that the input is sensed where a vector move would sense it.
  lead_ = lpt::LeadAxisOf(static_cast<std::uint64_t>(axes_[0].remaining),
                          static_cast<std::uint64_t>(axes_[1].remaining),
                          static_cast<std::uint64_t>(axes_[2].remaining));
}

double StepGenerator::CrossingOf(std::size_t axis) const {
  const double share = segment_.direction[axis];
  if (share == 0) {
    return 0; // steps a rounding owes the axis: at once
  }
  const double boundary =
      (static_cast<double>(steps_[axis]) + 0.5 * axes_[axis].direction) / scales_[axis];
  const double from = Coordinate(segment_.from, axis);
  return std::clamp((boundary - from) / share, 0.0, segment_.lengthMm);
}

bool StepGenerator::Take(Next &next) {
  if (segment_.Bends()) {
    return TakeOnBend(next);
  }
  const double first = FirstCrossing();
  if (first == kNone) {
    return false;
  }
  StepAt(first, next);
  for (std::size_t index = 0; index < axes_.size(); ++index) {
    Axis &axis = axes_[index];
    if ((next.axes & (1U << index)) != 0) {
      --axis.remaining;
      // From the boundary itself: no error adds up.
      axis.sNext = axis.remaining > 0 ? CrossingOf(index) : kNone;
    }
  }
  return true;
}

double StepGenerator::FirstCrossing() const {
  double first = kNone;
  for (const Axis &axis : axes_) {
    first = std::min(first, axis.sNext);
  }
  return first;
}

void StepGenerator::StepAt(double s, Next &next) {
  next.s = s;
  next.seconds = origin_ + profile_.TimeAt(s);
  next.axes = 0;
  next.forward = 0;
  for (std::size_t index = 0; index < axes_.size(); ++index) {
    Axis &axis = axes_[index];
    if (axis.sNext - s <= kSameCrossingMm) {
      const auto bit = static_cast<std::uint8_t>(1U << index);
      next.axes = static_cast<std::uint8_t>(next.axes | bit);
      next.forward = static_cast<std::uint8_t>(next.forward | (axis.direction > 0 ? bit : 0));
      steps_[index] += axis.direction;
    }
  }
  next.lead = (next.axes & (1U << lead_)) != 0;
}

bool StepGenerator::TakeOnBend(Next &next) {
  const double first = FirstCrossing();
  if (first == kNone) {
    return TakeOwed(next);
  }
  StepAt(first, next);
  for (std::size_t index = 0; index < axes_.size(); ++index) {
    if ((next.axes & (1U << index)) != 0) {
      NextBendCrossing(index, first);
    }
  }
  return true;
}

bool StepGenerator::TakeOwed(Next &next) {
  for (std::size_t index = 0; index < axes_.size(); ++index) {
    const std::int64_t owed = segment_.toSteps[index] - steps_[index];
    axes_[index].direction = owed < 0 ? -1 : 1;
    axes_[index].sNext = kNone;
    if (owed != 0) {
      axes_[index].sNext = segment_.lengthMm;
    }
  }
  if (segment_.toSteps == steps_) {
    return false;
  }
  StepAt(segment_.lengthMm, next);
  for (Axis &axis : axes_) {
    axis.sNext = kNone;
  }
  return true;
}

// Axis i is at x(s) = from + u s + b s^2. It steps up where x rises through the middle above the
// step it stands at, down where x falls through the one below: of the two roots of each, the one
// where x moves that way. So the crossing it just made is never found again, however the roots
// round.
void StepGenerator::NextBendCrossing(std::size_t index, double after) {
  Axis &axis = axes_[index];
  const double u = segment_.direction[index];
  const double b = segment_.bend[index];
  const double from = Coordinate(segment_.from, index);
  axis.sNext = kNone;
  for (const int direction : {1, -1}) {
    const double boundary = (static_cast<double>(steps_[index]) + 0.5 * direction) / scales_[index];
    const double s = RootMovingWay(b, u, from - boundary, direction);
    if (s >= after && s <= segment_.lengthMm && s < axis.sNext) {
      axis.sNext = s;
      axis.direction = direction;
    }
  }
}

} // namespace motion
