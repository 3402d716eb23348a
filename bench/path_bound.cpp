// path_bound.cpp - one backward and one forward pass over the whole path.
#include "path_bound.h"

#include "motion/motion_profile.h"

#include <algorithm>

namespace bench {
namespace {

// The highest speed at which the path may enter segment `index`: from rest, or its junction.
double EntryLimit(std::span<const motion::Segment> path, std::size_t index,
                  const motion::PathLimits &limits) {
  if (index == 0 || !limits.blend) {
    return path[index].startSpeed;
  }
  return motion::JunctionSpeed(path[index - 1], path[index], limits);
}

} // namespace

PathBound TimeOptimalBound(std::span<const motion::Segment> path, const motion::PathLimits &limits) {
  const std::size_t count = path.size();
  PathBound bound{std::vector<double>(count), std::vector<double>(count), 0};
  // Backward: what each segment may enter at and still brake for all that follows. A segment
  // that stops at its end (the last, or every one without blending) may leave at its start
  // speed.
  const auto exitLimit = [&](std::size_t index) {
    const bool goesOn = index + 1 < count && limits.blend;
    return goesOn ? bound.entrySpeeds[index + 1] : path[index].startSpeed;
  };
  for (std::size_t index = count; index-- > 0;) {
    const motion::Segment &segment = path[index];
    bound.entrySpeeds[index] =
        std::min(EntryLimit(path, index, limits),
                 motion::ReachableSpeed(exitLimit(index), segment.acceleration, segment.lengthMm));
  }
  // Forward: what acceleration reaches from each entry, handed on to the next entry.
  for (std::size_t index = 0; index < count; ++index) {
    const motion::Segment &segment = path[index];
    const double entry = bound.entrySpeeds[index];
    const double exit = std::min(
        exitLimit(index), motion::ReachableSpeed(entry, segment.acceleration, segment.lengthMm));
    bound.exitSpeeds[index] = exit;
    if (index + 1 < count && limits.blend) {
      bound.entrySpeeds[index + 1] = exit;
    }
    bound.seconds += motion::MotionProfile(entry, segment.nominalSpeed, exit, segment.acceleration,
                                        segment.lengthMm)
                         .Duration();
  }
  return bound;
}

} // namespace bench
