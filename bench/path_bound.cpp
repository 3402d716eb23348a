// path_bound.cpp - each segment's limits and each corner's from the geometry and the axes, then
// one backward and one forward pass over the whole path.
//
// The bound leans to the fast side where it simplifies, so that it stays a bound: an arc is
// shorter than the two tangent lengths it replaces, and the path may speed up between two arcs
// even where they meet (the time is taken over the segments' whole lengths, with the arc's speed
// at the corner point); and where the fastest end of one segment and the fastest start of the
// next come from different ways through their corner, each gets its fastest.
#include "path_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bench {
namespace {

using Direction = std::array<double, 3>;

constexpr double kUnlimited = std::numeric_limits<double>::infinity();
constexpr double kSecondsPerMinute = 60;
// Directions closer than this (as 1 - cosine) are taken as the same or as opposite: the arc's
// geometry has no meaning there.
constexpr double kStraight = 1e-12;

// The smallest limit_i / shares_i over the axes with a share: what the path may have when no
// axis exceeds its own limit.
double PathLimit(const motion::PathLimits &limits, double motion::AxisLimits::*limit,
                 const Direction &shares) {
  double held = kUnlimited;
  for (std::size_t axis = 0; axis < shares.size(); ++axis) {
    if (shares[axis] > 0) {
      held = std::min(held, limits.axes[axis].*limit / shares[axis]);
    }
  }
  return held;
}

Direction Magnitudes(const Direction &vector) {
  return {std::abs(vector[0]), std::abs(vector[1]), std::abs(vector[2])};
}

// A segment as the bound sees it.
struct Leg {
  Direction unit{};
  double length = 0;       // mm
  double cruise = 0;       // mm/s
  double acceleration = 0; // mm/s^2
  double restSpeed = 0;    // mm/s it may jump to from rest, or from to rest
  double tolerance = 0;    // mm the path may leave the corner at its end by
};

Leg LegOf(const motion::Segment &segment, const motion::PathLimits &limits) {
  const Direction delta{segment.to.x - segment.from.x, segment.to.y - segment.from.y,
                        segment.to.z - segment.from.z};
  Leg leg;
  leg.length = std::hypot(delta[0], delta[1], delta[2]);
  for (std::size_t axis = 0; axis < delta.size(); ++axis) {
    leg.unit[axis] = delta[axis] / leg.length;
  }
  const Direction shares = Magnitudes(leg.unit);
  const double override = segment.rapid ? limits.rapidOverride : limits.feedOverride;
  leg.cruise = std::min(segment.feedMmPerMin * override / kSecondsPerMinute,
                        PathLimit(limits, &motion::AxisLimits::maxSpeed, shares));
  leg.acceleration = PathLimit(limits, &motion::AxisLimits::acceleration, shares);
  leg.restSpeed = std::min(leg.cruise, PathLimit(limits, &motion::AxisLimits::jumpSpeed, shares));
  leg.tolerance =
      segment.cornerToleranceMm > 0 ? segment.cornerToleranceMm : limits.junctionDeviationMm;
  return leg;
}

double Dot(const Direction &a, const Direction &b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Each axis's largest share of the arc's normal (where its centripetal acceleration points) as
// the tangent turns from `in` to `out` through the angle whose cosine is `cosine`. The normal
// turns with the tangent; an axis's share peaks where the tangent crosses it at right angles,
// which is within the arc when the axis runs one way on `in` and the other on `out`, and at one
// of the arc's ends otherwise.
Direction NormalShares(const Direction &in, const Direction &out, double cosine) {
  const double sine = std::sqrt(1 - cosine * cosine);
  Direction shares{};
  for (std::size_t axis = 0; axis < shares.size(); ++axis) {
    const double atStart = (out[axis] - cosine * in[axis]) / sine;
    const double atEnd = (cosine * out[axis] - in[axis]) / sine;
    shares[axis] = in[axis] * out[axis] < 0 ? std::hypot(in[axis], atStart)
                                            : std::max(std::abs(atStart), std::abs(atEnd));
  }
  return shares;
}

// The highest speed on the arc that rounds the corner from `in` to `out`; 0 where none does.
double ArcSpeed(const Leg &in, const Leg &out, const motion::PathLimits &limits) {
  const double cosine = std::clamp(Dot(in.unit, out.unit), -1.0, 1.0);
  const double cruise = std::min(in.cruise, out.cruise);
  if (cosine >= 1 - kStraight) {
    return cruise;
  }
  if (cosine <= -1 + kStraight) {
    return 0;
  }
  const double half = std::acos(cosine) / 2;
  // The arc's middle lies R (1 / cos(half) - 1) off the corner, its ends R tan(half) from it.
  const double offCorner = 2 * std::pow(std::sin(half / 2), 2) / std::cos(half);
  const double radius =
      std::min(in.tolerance / offCorner, std::min(in.length, out.length) / 2 / std::tan(half));
  const double acceleration =
      PathLimit(limits, &motion::AxisLimits::acceleration, NormalShares(in.unit, out.unit, cosine));
  return std::min(cruise, std::sqrt(acceleration * radius));
}

// How the path may pass from one leg to the next: on an arc at one speed, or by coming to rest,
// giving up its speed at the end of the one and taking up another at the start of the next.
struct Corner {
  double arcSpeed = 0; // 0: no arc
  double restIn = 0;
  double restOut = 0;
};

// Coming to rest at a corner, each axis gives up its velocity on `in` and takes up its velocity
// on `out` at once: both legs' start speeds, scaled down together until no axis changes by more
// than its jump in all (a reversal gets half of each).
Corner RestAt(const Leg &in, const Leg &out, const motion::PathLimits &limits) {
  double scale = 1;
  for (std::size_t axis = 0; axis < in.unit.size(); ++axis) {
    const double change = std::abs(out.restSpeed * out.unit[axis] - in.restSpeed * in.unit[axis]);
    if (change > 0) {
      scale = std::min(scale, limits.axes[axis].jumpSpeed / change);
    }
  }
  return {0, in.restSpeed * scale, out.restSpeed * scale};
}

Corner CornerOf(const Leg &in, const Leg &out, const motion::PathLimits &limits) {
  Corner corner = RestAt(in, out, limits);
  corner.arcSpeed = limits.blend ? ArcSpeed(in, out, limits) : 0;
  return corner;
}

// v^2 = v0^2 + 2 a d: the speed reached from `speed` over `length`, or the highest that can still
// slow down to it.
double Reachable(double speed, double acceleration, double length) {
  return std::sqrt(speed * speed + 2 * acceleration * length);
}

// The highest speed the next leg may start at after this one ends at `exit`, when `nextMost` is
// the most it may start at and still slow down for the rest: on the arc it goes on at the speed
// it has, through a stop at the speed it may jump to. Where the path would have to end this leg
// slower to take the arc, the slower end is not charged to this leg.
double NextEntry(const Corner &corner, double exit, double nextMost) {
  const double onArc = std::min({exit, corner.arcSpeed, nextMost});
  const double throughStop = exit <= corner.restIn ? std::min(corner.restOut, nextMost) : 0;
  return std::max(onArc, throughStop);
}

// Seconds to cover `leg` from `entry` to `exit`, as fast as its cruise and acceleration allow.
double LegSeconds(const Leg &leg, double entry, double exit) {
  const double a = leg.acceleration;
  const double peak =
      std::min(leg.cruise, std::sqrt((2 * a * leg.length + entry * entry + exit * exit) / 2));
  const double speedingUp = (peak * peak - entry * entry) / (2 * a);
  const double slowingDown = (peak * peak - exit * exit) / (2 * a);
  const double cruising = std::max(0.0, leg.length - speedingUp - slowingDown);
  return (peak - entry) / a + (peak - exit) / a + cruising / peak;
}

} // namespace

PathBound TimeOptimalBound(std::span<const motion::Segment> path,
                           const motion::PathLimits &limits) {
  const std::size_t count = path.size();
  PathBound bound{std::vector<double>(count), std::vector<double>(count), 0};
  if (count == 0) {
    return bound;
  }
  std::vector<Leg> legs;
  for (const motion::Segment &segment : path) {
    legs.push_back(LegOf(segment, limits));
  }
  std::vector<Corner> corners; // corners[k]: from leg k to leg k + 1
  for (std::size_t index = 0; index + 1 < count; ++index) {
    corners.push_back(CornerOf(legs[index], legs[index + 1], limits));
  }
  // Backward: the most each leg may start at and still slow down for everything after it.
  std::vector<double> exitLimits(count);
  std::vector<double> mostEntries(count);
  for (std::size_t index = count; index-- > 0;) {
    const bool last = index + 1 == count;
    exitLimits[index] = last ? legs[index].restSpeed
                             : std::max(std::min(corners[index].arcSpeed, mostEntries[index + 1]),
                                        corners[index].restIn);
    const double entryLimit =
        index == 0 ? legs[index].restSpeed
                   : std::max(corners[index - 1].arcSpeed, corners[index - 1].restOut);
    mostEntries[index] = std::min(
        entryLimit, Reachable(exitLimits[index], legs[index].acceleration, legs[index].length));
  }
  // Forward: as fast as speeding up from each start allows, handed on through each corner.
  double entry = mostEntries[0];
  for (std::size_t index = 0; index < count; ++index) {
    const Leg &leg = legs[index];
    const double exit = std::min(exitLimits[index], Reachable(entry, leg.acceleration, leg.length));
    bound.entrySpeeds[index] = entry;
    bound.exitSpeeds[index] = exit;
    bound.seconds += LegSeconds(leg, entry, exit);
    if (index + 1 < count) {
      entry = NextEntry(corners[index], exit, mostEntries[index + 1]);
    }
  }
  return bound;
}

} // namespace bench
