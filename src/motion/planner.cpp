// planner.cpp - segments, their speed limits and the look-ahead queue.
//
// Speeds are in mm/s along the path, accelerations in mm/s^2. Each axis's limits are turned
// into limits along a segment's unit direction u (in mm): an axis that covers |u_i| of every
// millimetre of the path allows the path limit_i / |u_i|, and the path takes the smallest.
//
// Corners are rounded (RoundCorner): the path leaves the corner along a quadratic Bezier curve
// whose legs lie on the two segments, at most half of the segment after it and what is left of
// the one before, and whose middle lies legs |u_out - u_in| / 4 from the corner, at most the
// tolerance (G64 P, else the junction deviation). Along it dP/ds turns linearly from u_in to
// u_out, so each axis's velocity changes smoothly: a blend is planned like any segment, its speed
// held so that turning takes at most kBendShare of each axis's acceleration and its acceleration
// along it what the turning leaves. So no axis's velocity jumps at a corner, and a curve of short
// chords is taken no faster than its curvature allows, however short the chords: their blends
// meet, and together they are a curve of about the same radius. A wider tolerance gives longer
// blends and faster corners.
//
// A junction that is not rounded (a reversal, which stops where the program turns, or a segment
// committed before the next came) is passed at one speed v_j, no higher than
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
// slower than its axes can jump. A blend joins its neighbours tangentially: the junction is as
// fast as both allow.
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
//
// A path planned again in its middle (an override changed) starts at the speed it has there.
// That speed came from a plan that could brake for everything after it; the new plan's limits
// may be lower (a feed turned down), so a committed exit is never below what braking all along
// the segment leaves: the path then passes the next junctions as slowly as it can, which is no
// faster than the plan before it.
#include "motion/planner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace motion {
namespace {

constexpr double kSecondsPerMinute = 60;
constexpr double kUnlimited = std::numeric_limits<double>::infinity();
// Of each axis's acceleration, what a blend's turning may take at its speed; the rest is left to
// speeding up and braking along it.
constexpr double kBendShare = 0.9;
// Directions closer than this (their difference's length) go on straight: no corner to round.
constexpr double kStraightOn = 1e-9;
// Blends and what is left of a segment beside one are no shorter than this (mm).
constexpr double kShortestLegMm = 1e-6;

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

// What each axis covers of the path parameter at most along a blend: dP/ds changes linearly
// from its start to its end.
Shares BlendShares(const Segment &blend) {
  const Shares start = Magnitudes(blend.direction);
  const Shares end = Magnitudes(blend.DirectionAt(blend.lengthMm));
  return {std::max(start[0], end[0]), std::max(start[1], end[1]), std::max(start[2], end[2])};
}

// A blend's speed and acceleration along it, so that no axis exceeds its acceleration: axis i
// accelerates by s'' dP_i/ds + s'^2 2 bend_i. The speed is held to where the second term takes
// at most kBendShare of an axis's acceleration, and s'' gets what the speed leaves.
void LimitBlend(Segment &blend, const Shares &shares, const PathLimits &limits) {
  double speedSquared = blend.nominalSpeed * blend.nominalSpeed;
  for (std::size_t axis = 0; axis < shares.size(); ++axis) {
    const double curvature = 2 * std::abs(blend.bend[axis]);
    if (curvature > 0) {
      speedSquared =
          std::min(speedSquared, kBendShare * limits.axes[axis].acceleration / curvature);
    }
  }
  blend.nominalSpeed = std::sqrt(speedSquared);
  double acceleration = kUnlimited;
  for (std::size_t axis = 0; axis < shares.size(); ++axis) {
    if (shares[axis] > 0) {
      const double left =
          limits.axes[axis].acceleration - speedSquared * 2 * std::abs(blend.bend[axis]);
      acceleration = std::min(acceleration, left / shares[axis]);
    }
  }
  blend.acceleration = acceleration;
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
  const double deviation =
      in.cornerToleranceMm > 0 ? in.cornerToleranceMm : limits.junctionDeviationMm;
  return std::sqrt(acceleration * deviation * sinHalf / (1 - sinHalf));
}

} // namespace

PathLimits PathLimitsOf(const MachineConfig &machine) {
  PathLimits limits;
  for (std::size_t axis = 0; axis < limits.axes.size(); ++axis) {
    const AxisConfig &config = machine.axes[axis];
    limits.axes[axis] = {config.stepsPerMm, MmPerSecondOf(config.startFreq, config.stepsPerMm),
                         MmPerSecondOf(config.maxFreq, config.stepsPerMm),
                         AxisAcceleration(config, machine.motion)};
  }
  limits.junctionDeviationMm = machine.motion.junctionDeviationMm;
  limits.blend = machine.motion.blend;
  return limits;
}

AxisScales ScalesOf(const PathLimits &limits) {
  return {limits.axes[0].stepsPerMm, limits.axes[1].stepsPerMm, limits.axes[2].stepsPerMm};
}

StepPoint StepPointOf(const Vec3 &mm, const PathLimits &limits) {
  return NearestSteps(ScalesOf(limits), mm);
}

Vec3 Segment::PointAt(double s) const {
  const double s2 = s * s;
  return {from.x + direction[0] * s + bend[0] * s2, from.y + direction[1] * s + bend[1] * s2,
          from.z + direction[2] * s + bend[2] * s2};
}

std::array<double, 3> Segment::DirectionAt(double s) const {
  return {direction[0] + 2 * bend[0] * s, direction[1] + 2 * bend[1] * s,
          direction[2] + 2 * bend[2] * s};
}

std::optional<Segment> MakeSegment(const Vec3 &from, const Vec3 &to, const StepPoint &toSteps,
                                   double feedMmPerMin, bool rapid, std::uint32_t line,
                                   const PathLimits &limits) {
  Segment segment;
  segment.from = from;
  segment.to = to;
  segment.toSteps = toSteps;
  const Shares delta{to.x - from.x, to.y - from.y, to.z - from.z};
  segment.lengthMm = std::hypot(delta[0], delta[1], delta[2]);
  if (!(segment.lengthMm > 0)) {
    return std::nullopt;
  }
  for (std::size_t axis = 0; axis < delta.size(); ++axis) {
    segment.direction[axis] = delta[axis] / segment.lengthMm;
  }
  segment.feedMmPerMin = feedMmPerMin;
  segment.rapid = rapid;
  segment.line = line;
  return Relimited(segment, limits);
}

Segment Relimited(const Segment &segment, const PathLimits &limits) {
  Segment limited = segment;
  const Shares shares = segment.Bends() ? BlendShares(segment) : Magnitudes(segment.direction);
  const double override = segment.rapid ? limits.rapidOverride : limits.feedOverride;
  limited.nominalSpeed = std::min(segment.feedMmPerMin * override / kSecondsPerMinute,
                                  HeldUnderAxes(limits, &AxisLimits::maxSpeed, shares));
  limited.acceleration = HeldUnderAxes(limits, &AxisLimits::acceleration, shares);
  if (segment.Bends()) {
    LimitBlend(limited, shares, limits);
  }
  limited.startSpeed =
      std::min(limited.nominalSpeed, HeldUnderAxes(limits, &AxisLimits::jumpSpeed, shares));
  return limited;
}

std::optional<Segment> RestOf(const Segment &segment, double s, const PathLimits &limits) {
  if (!(s < segment.lengthMm)) {
    return std::nullopt;
  }
  if (segment.Bends()) {
    Segment rest = segment;
    rest.from = segment.PointAt(s);
    rest.direction = segment.DirectionAt(s);
    rest.lengthMm = segment.lengthMm - s;
    return Relimited(rest, limits);
  }
  auto rest = MakeSegment(segment.PointAt(s), segment.to, segment.toSteps, segment.feedMmPerMin,
                          segment.rapid, segment.line, limits);
  if (rest) {
    rest->number = segment.number;
    rest->cornerToleranceMm = segment.cornerToleranceMm;
  }
  return rest;
}

std::optional<Segment> SegmentOf(const Vec3 &from, const Move &move, const StepPoint &toSteps,
                                 const PathLimits &limits) {
  auto segment =
      MakeSegment(from, move.end, toSteps, move.feedMmPerMin, move.rapid, move.line, limits);
  if (segment) {
    segment->cornerToleranceMm = move.cornerToleranceMm;
  }
  return segment;
}

std::vector<Segment> PathThrough(const Vec3 &start, std::span<const Move> moves,
                                 const PathLimits &limits) {
  std::vector<Segment> path;
  path.reserve(moves.size());
  Vec3 from = start;
  for (const Move &move : moves) {
    if (auto segment = SegmentOf(from, move, StepPointOf(move.end, limits), limits)) {
      path.push_back(*segment);
    }
    from = move.end;
  }
  return path;
}

std::optional<RoundedCorner> RoundCorner(const Segment &in, const Segment &out,
                                         const PathLimits &limits) {
  if (in.Bends() || out.Bends()) {
    return std::nullopt;
  }
  Shares turn{};
  for (std::size_t axis = 0; axis < turn.size(); ++axis) {
    turn[axis] = out.direction[axis] - in.direction[axis];
  }
  const double turnLength = std::hypot(turn[0], turn[1], turn[2]);
  const double tolerance =
      in.cornerToleranceMm > 0 ? in.cornerToleranceMm : limits.junctionDeviationMm;
  // A reversal stops where the program turns: a drill reaches its depth.
  if (!(turnLength > kStraightOn) || !(turnLength < 2 - kStraightOn) || !(tolerance > 0)) {
    return std::nullopt;
  }
  // The curve's middle is legs |turn| / 4 from the corner.
  const double legs = std::min({4 * tolerance / turnLength, in.lengthMm, out.lengthMm / 2});
  if (!(legs > kShortestLegMm)) {
    return std::nullopt;
  }
  const Vec3 begins = in.PointAt(in.lengthMm - legs);
  const Vec3 ends = out.PointAt(legs);
  RoundedCorner corner{std::nullopt, in, out};
  if (in.lengthMm - legs > kShortestLegMm) {
    corner.in = in;
    corner.in->to = begins;
    corner.in->toSteps = StepPointOf(begins, limits);
    corner.in->lengthMm = in.lengthMm - legs;
  }
  corner.out.from = ends;
  corner.out.lengthMm = out.lengthMm - legs;
  Segment &blend = corner.blend;
  blend.from = begins;
  blend.to = ends;
  blend.toSteps = StepPointOf(ends, limits);
  blend.direction = in.direction;
  for (std::size_t axis = 0; axis < turn.size(); ++axis) {
    blend.bend[axis] = turn[axis] / (4 * legs);
  }
  blend.lengthMm = 2 * legs;
  // Between a rapid and a feed, the feed's; else the slower.
  blend.rapid = in.rapid && out.rapid;
  blend.feedMmPerMin = in.rapid == out.rapid ? std::min(in.feedMmPerMin, out.feedMmPerMin)
                       : in.rapid            ? out.feedMmPerMin
                                             : in.feedMmPerMin;
  blend.line = in.line;
  blend.number = in.number;
  blend.cornerToleranceMm = in.cornerToleranceMm;
  blend = Relimited(blend, limits);
  return corner;
}

double JunctionSpeed(const Segment &in, const Segment &out, const PathLimits &limits) {
  if (in.Bends() || out.Bends()) {
    // A blend joins the segments it rounds tangentially, and so does what is left of one.
    return std::min(in.nominalSpeed, out.nominalSpeed);
  }
  Shares change{};
  Shares restart{};
  for (std::size_t axis = 0; axis < change.size(); ++axis) {
    change[axis] = std::abs(out.direction[axis] - in.direction[axis]);
    restart[axis] = std::abs(out.direction[axis]) + std::abs(in.direction[axis]);
  }
  const double jump = HeldUnderAxes(limits, &AxisLimits::jumpSpeed, change);
  const double restartFloor = HeldUnderAxes(limits, &AxisLimits::jumpSpeed, restart);
  const double deviation = std::max(DeviationLimit(in, out, limits), restartFloor);
  return std::min({in.nominalSpeed, out.nominalSpeed, jump, deviation});
}

MotionProfile ProfileOf(const PlannedSegment &planned) {
  const Segment &segment = planned.segment;
  return {planned.entrySpeed, segment.nominalSpeed, planned.exitSpeed, segment.acceleration,
          segment.lengthMm};
}

Planner::Planner(const PathLimits &limits, std::size_t capacity)
    : limits_(limits), blocks_(std::max<std::size_t>(capacity, 1)) {}

void Planner::StartAt(double speed) {
  committedExit_ = speed;
  entryFollowsCommitted_ = true;
}

std::optional<PlannedSegment> Planner::Push(const Segment &segment) {
  std::optional<PlannedSegment> committed;
  if (count_ == blocks_.size()) {
    committed = Commit();
  }
  if (!limits_.blend) {
    EndPath();
  }
  const bool goesOn = last_ && !lastEndsPath_;
  if (count_ == 0 && last_) {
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
  const double acceleration = block.segment.acceleration;
  const double length = block.segment.lengthMm;
  double exit = std::min(exitLimit, ReachableSpeed(entry, acceleration, length));
  if (entry > block.maxEntry * (1 + 1e-9)) {
    // A pinned start faster than this plan allows: never below what braking all along leaves.
    exit = std::max(exit, BrakedSpeed(entry, acceleration, length));
  }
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
  const auto plan = [&](const Segment &segment) {
    if (auto committed = planner.Push(segment)) {
      planned.push_back(*committed);
    }
  };
  std::optional<Segment> held;
  for (const Segment &segment : path) {
    held = PlanUpTo(held, segment, limits, plan);
  }
  if (held) {
    plan(*held);
  }
  planner.EndPath();
  while (auto segment = planner.Commit()) {
    planned.push_back(*segment);
  }
  return planned;
}

} // namespace motion
