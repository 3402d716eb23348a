// path_bound.h - the lower bound a job's time is measured against: the time-optimal profile of
// the same segments under the same limits, with unlimited look-ahead. Written apart from the
// planner, over the whole path at once, so that it checks the planner rather than repeats it;
// it shares only the segments, the junction limit and the step profile.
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

// The fastest profile of `path` from rest to rest: each segment's speed as high as its
// junctions, its nominal speed and braking for everything after it allow, and as acceleration
// from everything before it reaches.
PathBound TimeOptimalBound(std::span<const motion::Segment> path, const motion::PathLimits &limits);

} // namespace bench
