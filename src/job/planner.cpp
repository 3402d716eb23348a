// planner.cpp - segments, their speed limits, the look-ahead queue and the feed hold's braking.
//
// Speeds are in mm/s along the path, accelerations in mm/s^2. Each axis's limits are turned
// into limits along a segment's unit direction u (in mm): an axis that covers |u_i| of every
// millimetre of the path allows the path limit_i / |u_i|, and the path takes the smallest.
//
// A junction between two segments is passed at one speed v_j, no higher than
//   - either segment's nominal speed;
//   - the start-frequency jump: each axis's velocity changes at once by v_j |u_out_i - u_in_i|,
//     which must stay within the speed it can take up or give up at once;
//   - the junction deviation (a centripetal approximation): with sin(theta/2) =
//     sqrt((1 + u_in . u_out) / 2), v_j^2 = a delta sin(theta/2) / (1 - sin(theta/2)), a held
//     under each axis's along the junction's direction u_out - u_in. A straight continuation
//     is not limited by it; a reversal would get 0.
// The deviation limit is not applied below min_i jump_i / (|u_in_i| + |u_out_i|): at that speed
// every axis could give up its whole velocity and take up the new one in a single jump,
// whatever the angle, so the corner needs no smoothing beyond that. A reversal then still gets
// what the start-frequency jump allows (half the start speed), and a sharp corner is not passed
// slower than its axes can jump.
//
// The queue (oldest first):
//
//   committed | b0   b1   b2  ...  bn-1 | (nothing yet)
//             ^ entry pinned to the     ^ planned to end at rest
//               last committed exit
//
// Each push runs the backward pass from the newest block: maxEntry = min(entryLimit,
// sqrt(exit^2 + 2 a L)), exit being the next block's maxEntry (0 for the newest, its start
// speed before a stop). A later segment only ever raises those limits, so the pass stops at
// the first block whose limit is unchanged, and a committed speed never becomes too high. The
// forward pass runs as blocks are committed: the oldest's exit is what acceleration reaches
// from its pinned entry, capped by the backward limit, and becomes the next block's entry.
//
// The newest block is planned to end at rest rather than at its start speed: a junction can be
// slower than a start speed (a reversal gets half of it), so a plan ending at the start speed
// could be left too fast by the segment that comes next. When the path really ends, the end
// rises to the start speed.
#include "job/planner.h"

#include "lpt/lpt.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace job {
namespace {

constexpr double kSecondsPerMinute = 60;
constexpr double kUnlimited = std::numeric_limits<double>::infinity();

using Shares = std::array<double, 3>;

// The smallest limit_i / shares_i over the axes with a share: what the path may have when no
// axis may exceed its own limit. Unlimited when no axis has a share.
double HeldUnderAxes(const PathLimits &limits, double AxisLimits::*limit, const Shares &shares) {
  double held = kUnlimited;
  for (std::size_t axis = 0; axis < shares.size(); ++axis) {
    if (shares[axis] > 0) {
      held = std::min(held, limits.axes[axis].*limit / shares[axis]);
    }
  }
  return held;
}

// Without a configured acceleration an axis's comes from its ramp: (maxFreq - startFreq) steps/s
// gained over ramp_ms, in mm. An axis without a ramp (0 ms, or start and max frequency equal)
// may jump to its max frequency: it gets the acceleration that reaches it within one step,
// maxFreq^2 / (2 stepsPerMm) mm/s^2, very large but finite.
double AxisAcceleration(const AxisConfig &axis, const MotionConfig &motion) {
  if (axis.accelerationMmS2) {
    return *axis.accelerationMmS2;
  }
  if (motion.accelerationMmS2) {
    return *motion.accelerationMmS2;
  }
  const double gain = axis.maxFreq - axis.startFreq;
  if (motion.rampMs == 0 || gain == 0) {
    const double maxFreq = axis.maxFreq;
    return maxFreq * maxFreq / (2 * axis.stepsPerMm);
  }
  return gain / (motion.rampMs / 1000.0) / axis.stepsPerMm;
}

Shares Magnitudes(const Shares &vector) {
  return {std::abs(vector[0]), std::abs(vector[1]), std::abs(vector[2])};
}

// grbl's centripetal approximation of the junction speed (see the top of this file).
double DeviationLimit(const Segment &in, const Segment &out, const PathLimits &limits) {
  double cosine = 0;
  Shares change{};
  for (std::size_t axis = 0; axis < change.size(); ++axis) {
    cosine += in.direction[axis] * out.direction[axis];
    change[axis] = out.direction[axis] - in.direction[axis];
  }
  const double sinHalf = std::sqrt((1 + std::clamp(cosine, -1.0, 1.0)) / 2);
  const double changeLength = std::hypot(change[0], change[1], change[2]);
  if (sinHalf >= 1 || changeLength == 0) {
    return kUnlimited;
  }
  for (double &share : change) {
    share = std::abs(share) / changeLength;
  }
  const double acceleration = HeldUnderAxes(limits, &AxisLimits::acceleration, change);
  return std::sqrt(acceleration * limits.junctionDeviationMm * sinHalf / (1 - sinHalf));
}

// A speed an axis may jump to, less what one step of `segment`'s acceleration adds: step
// intervals are timed at their slower end (StepTimes), so the interval after a start or a corner
// runs one step of acceleration faster than the speed planned there.
double LessOneStep(double jump, const Segment &segment) {
  return BrakedSpeed(jump, segment.acceleration, segment.StepLengthMm());
}

} // namespace

PathLimits PathLimitsOf(const MachineConfig &machine) {
  PathLimits limits;
  for (std::size_t axis = 0; axis < limits.axes.size(); ++axis) {
    const AxisConfig &config = machine.axes[axis];
    limits.axes[axis] = {config.stepsPerMm, config.startFreq / config.stepsPerMm,
                         config.maxFreq / config.stepsPerMm,
                         AxisAcceleration(config, machine.motion)};
  }
  limits.junctionDeviationMm = machine.motion.junctionDeviationMm;
  limits.blend = machine.motion.blend;
  return limits;
}

StepPoint StepPointOf(const Vec3 &mm, const PathLimits &limits) {
  return NearestSteps(
      {limits.axes[0].stepsPerMm, limits.axes[1].stepsPerMm, limits.axes[2].stepsPerMm}, mm);
}

std::uint64_t Segment::LeadSteps() const {
  return static_cast<std::uint64_t>(std::abs(steps[leadAxis]));
}

std::optional<Segment> MakeSegment(const StepPoint &from, const StepPoint &to, double feedMmPerMin,
                                   std::uint32_t line, const PathLimits &limits) {
  Segment segment;
  Shares mm{};
  for (std::size_t axis = 0; axis < mm.size(); ++axis) {
    segment.steps[axis] = to[axis] - from[axis];
    mm[axis] = static_cast<double>(segment.steps[axis]) / limits.axes[axis].stepsPerMm;
  }
  if (segment.steps == StepPoint{}) {
    return std::nullopt;
  }
  segment.lengthMm = std::hypot(mm[0], mm[1], mm[2]);
  for (std::size_t axis = 0; axis < mm.size(); ++axis) {
    segment.direction[axis] = mm[axis] / segment.lengthMm;
  }
  const Shares shares = Magnitudes(segment.direction);
  segment.feedMmPerMin = feedMmPerMin;
  segment.nominalSpeed = std::min(feedMmPerMin / kSecondsPerMinute,
                                  HeldUnderAxes(limits, &AxisLimits::maxSpeed, shares));
  segment.acceleration = HeldUnderAxes(limits, &AxisLimits::acceleration, shares);
  segment.leadAxis = lpt::LeadAxisOf(static_cast<std::uint64_t>(std::abs(segment.steps[kAxisX])),
                                     static_cast<std::uint64_t>(std::abs(segment.steps[kAxisY])),
                                     static_cast<std::uint64_t>(std::abs(segment.steps[kAxisZ])));
  const double jump = HeldUnderAxes(limits, &AxisLimits::jumpSpeed, shares);
  segment.startSpeed =
      segment.nominalSpeed <= jump ? segment.nominalSpeed : LessOneStep(jump, segment);
  segment.line = line;
  return segment;
}

std::vector<Segment> PathThrough(const StepPoint &start, std::span<const Move> motions,
                                 const PathLimits &limits) {
  std::vector<Segment> path;
  path.reserve(motions.size());
  StepPoint from = start;
  for (const Move &motion : motions) {
    const StepPoint to = StepPointOf(motion.end, limits);
    if (auto segment = MakeSegment(from, to, motion.feedMmPerMin, motion.line, limits)) {
      path.push_back(*segment);
    }
    from = to;
  }
  return path;
}

StepPoint StepsAfter(const Segment &segment, std::uint64_t leadSteps) {
  StepPoint made{};
  for (std::size_t axis = 0; axis < made.size(); ++axis) {
    const auto count = static_cast<std::uint64_t>(std::abs(segment.steps[axis]));
    const auto steps =
        static_cast<std::int64_t>(lpt::FollowerStepsAfter(count, segment.LeadSteps(), leadSteps));
    made[axis] = segment.steps[axis] < 0 ? -steps : steps;
  }
  return made;
}

std::optional<Segment> RestOf(const Segment &segment, std::uint64_t leadSteps,
                              const PathLimits &limits) {
  return MakeSegment(StepsAfter(segment, leadSteps), segment.steps, segment.feedMmPerMin,
                     segment.line, limits);
}

double JunctionSpeed(const Segment &in, const Segment &out, const PathLimits &limits) {
  Shares change{};
  Shares restart{};
  for (std::size_t axis = 0; axis < change.size(); ++axis) {
    change[axis] = std::abs(out.direction[axis] - in.direction[axis]);
    restart[axis] = std::abs(out.direction[axis]) + std::abs(in.direction[axis]);
  }
  const double jump = LessOneStep(HeldUnderAxes(limits, &AxisLimits::jumpSpeed, change), out);
  const double restartFloor =
      LessOneStep(HeldUnderAxes(limits, &AxisLimits::jumpSpeed, restart), out);
  const double deviation = std::max(DeviationLimit(in, out, limits), restartFloor);
  return std::min({in.nominalSpeed, out.nominalSpeed, jump, deviation});
}

StepProfile ProfileOf(const PlannedSegment &planned) {
  const Segment &segment = planned.segment;
  return {planned.entrySpeed,   segment.nominalSpeed, planned.exitSpeed,
          segment.acceleration, segment.lengthMm,     segment.LeadSteps()};
}

Planner::Planner(const PathLimits &limits, std::size_t capacity)
    : limits_(limits), blocks_(std::max<std::size_t>(capacity, 1)) {}

std::optional<PlannedSegment> Planner::Push(const Segment &segment) {
  std::optional<PlannedSegment> committed;
  if (count_ == blocks_.size()) {
    committed = Commit();
  }
  if (!limits_.blend) {
    EndPath();
  }
  const bool goesOn = last_ && !lastEndsPath_;
  if (count_ == 0) {
    entryFollowsCommitted_ = goesOn;
  }
  const double entryLimit = goesOn ? JunctionSpeed(*last_, segment, limits_) : segment.startSpeed;
  At(count_) = Block{segment, entryLimit, 0, false};
  ++count_;
  last_ = segment;
  lastEndsPath_ = false;
  PlanBackward();
  return committed;
}

void Planner::EndPath() {
  lastEndsPath_ = true;
  if (count_ > 0 && !At(count_ - 1).stopsAfter) {
    At(count_ - 1).stopsAfter = true;
    PlanBackward();
  }
}

void Planner::PlanBackward() {
  double exitLimit = 0;
  for (std::size_t index = count_; index-- > 0;) {
    Block &block = At(index);
    if (block.stopsAfter) {
      exitLimit = block.segment.startSpeed;
    }
    const double maxEntry =
        std::min(block.entryLimit,
                 ReachableSpeed(exitLimit, block.segment.acceleration, block.segment.lengthMm));
    if (index + 1 < count_ && maxEntry <= block.maxEntry) {
      return; // unchanged, and so is every older one
    }
    block.maxEntry = maxEntry;
    exitLimit = maxEntry;
  }
}

std::optional<PlannedSegment> Planner::Commit() {
  if (count_ == 0) {
    return std::nullopt;
  }
  const Block &block = At(0);
  double exitLimit = 0;
  if (block.stopsAfter) {
    exitLimit = block.segment.startSpeed;
  } else if (count_ > 1) {
    exitLimit = At(1).maxEntry;
  }
  const double entry = entryFollowsCommitted_ ? committedExit_ : block.maxEntry;
  const double exit = std::min(
      exitLimit, ReachableSpeed(entry, block.segment.acceleration, block.segment.lengthMm));
  PlannedSegment planned{block.segment, entry, exit};
  committedExit_ = exit;
  entryFollowsCommitted_ = !block.stopsAfter;
  first_ = (first_ + 1) % blocks_.size();
  --count_;
  return planned;
}

std::vector<PlannedSegment> PlanPath(std::span<const Segment> path, const PathLimits &limits,
                                     std::size_t capacity) {
  std::vector<PlannedSegment> planned;
  planned.reserve(path.size());
  Planner planner(limits, capacity);
  for (const Segment &segment : path) {
    if (auto committed = planner.Push(segment)) {
      planned.push_back(*committed);
    }
  }
  planner.EndPath();
  while (auto segment = planner.Commit()) {
    planned.push_back(*segment);
  }
  return planned;
}

FeedHold::FeedHold(const StepProfile &running, std::uint64_t stepsDone)
    : speed_(running.SpeedAtStep(stepsDone)), fromStep_(stepsDone) {}

HoldStretch FeedHold::Through(const Segment &segment) {
  HoldStretch stretch;
  stretch.fromStep = fromStep_;
  fromStep_ = 0;
  const double stepLength = segment.StepLengthMm();
  const std::uint64_t stepsLeft = segment.LeadSteps() - stretch.fromStep;
  const double stopSpeed = segment.startSpeed;
  if (speed_ <= stopSpeed) {
    stretch.toStep = stretch.fromStep;
    stretch.stands = true;
    return stretch;
  }
  const double brakingMm = (speed_ * speed_ - stopSpeed * stopSpeed) / (2 * segment.acceleration);
  const auto stepsToStop = static_cast<std::uint64_t>(std::ceil(brakingMm / stepLength));
  if (stepsToStop <= stepsLeft) {
    // Whole steps: the stretch cruises for what is left of a step, then brakes to the stop.
    stretch.toStep = stretch.fromStep + stepsToStop;
    stretch.profile = StepProfile(speed_, speed_, stopSpeed, segment.acceleration,
                                  static_cast<double>(stepsToStop) * stepLength, stepsToStop);
    stretch.stands = true;
    return stretch;
  }
  stretch.toStep = segment.LeadSteps();
  if (stepsLeft > 0) {
    const double restMm = static_cast<double>(stepsLeft) * stepLength;
    const double exitSpeed = BrakedSpeed(speed_, segment.acceleration, restMm);
    stretch.profile =
        StepProfile(speed_, speed_, exitSpeed, segment.acceleration, restMm, stepsLeft);
    speed_ = exitSpeed;
  }
  return stretch;
}

} // namespace job
