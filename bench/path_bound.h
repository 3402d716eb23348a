// path_bound.h - the lower bound a job's time is measured against: the fastest the same path
// can physically be passed under the machine's axes, with unlimited look-ahead. Written apart
// from the planner, over the whole path at once, so that it checks the planner rather than
// repeats it: it takes only the segments' geometry and feeds and the axes' limits, and works out
// every speed limit itself.
#pragma once

#include "motion/planner.h"

#include <span>
#include <vector>

namespace bench {

struct PathBound {
  std::vector<double> entrySpeeds; // mm/s, per segment
  std::vector<double> exitSpeeds;
  double seconds = 0;
};

// The fastest profile of `path` (segments of some length, as PathThrough makes them) from rest
// to rest:
// - along a segment the path speeds up and slows down at the acceleration each axis's limit
//   holds it to (a_i / |u_i|), up to its feed (overridden) held under each axis's max speed;
// - a corner may be rounded by a circular arc tangent to both segments that leaves the corner by
//   at most the segment's corner tolerance (the junction deviation without one), and reaches no
//   further along either than half its length; the arc is passed at the speed whose
//   centripetal acceleration each axis's limit allows all along it;
// - or the path comes to rest at the corner: from rest and to rest it may jump by its start
//   speed (min_i jump_i / |u_i|), the two jumps held together within each axis's jump;
// - without blending it comes to rest at every corner.
PathBound TimeOptimalBound(std::span<const motion::Segment> path, const motion::PathLimits &limits);

} // namespace bench
