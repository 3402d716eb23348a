// motion_profile.cpp - the phases once per segment, then one branch and at most one square root
// per point asked for.
#include "motion/motion_profile.h"

#include <algorithm>
#include <cmath>

namespace motion {
namespace {

// Seconds to cover `distanceMm` starting at `speed` and ending at `speedThen`, the acceleration
// constant between them.
double TimeBetween(double speed, double speedThen, double distanceMm) {
  return distanceMm <= 0 ? 0 : 2 * distanceMm / (speed + speedThen);
}

// The speed after `distanceMm` from `speed` toward `target` at `acceleration`.
double Toward(double speed, double target, double acceleration, double distanceMm) {
  return target >= speed ? ReachableSpeed(speed, acceleration, distanceMm)
                         : BrakedSpeed(speed, acceleration, distanceMm);
}

} // namespace

double ReachableSpeed(double speed, double acceleration, double distanceMm) {
  return std::sqrt(speed * speed + 2 * acceleration * distanceMm);
}

double BrakedSpeed(double speed, double acceleration, double distanceMm) {
  return std::sqrt(std::max(0.0, speed * speed - 2 * acceleration * distanceMm));
}

MotionProfile::MotionProfile(double entrySpeed, double cruiseSpeed, double exitSpeed,
                             double acceleration, double lengthMm)
    : entry_(entrySpeed), exit_(exitSpeed), acceleration_(acceleration), length_(lengthMm) {
  const double twoA = 2 * acceleration;
  if (std::max(entrySpeed, exitSpeed) <= cruiseSpeed) {
    // Where rising from the entry meets falling to the exit, when below the cruise.
    const double top =
        std::sqrt((twoA * lengthMm + entrySpeed * entrySpeed + exitSpeed * exitSpeed) / 2);
    peak_ = std::min(cruiseSpeed, top);
  } else {
    peak_ = std::max(cruiseSpeed, std::min(entrySpeed, exitSpeed));
  }
  const double peakSquared = peak_ * peak_;
  // Clamped, so that rounding in the planner's speeds cannot give a phase a negative length.
  first_ = std::clamp(std::abs(peakSquared - entrySpeed * entrySpeed) / twoA, 0.0, lengthMm);
  last_ = std::clamp(std::abs(peakSquared - exitSpeed * exitSpeed) / twoA, 0.0, lengthMm - first_);
  cruiseStartTime_ = TimeBetween(entrySpeed, peak_, first_);
  duration_ =
      cruiseStartTime_ + (lengthMm - first_ - last_) / peak_ + TimeBetween(peak_, exitSpeed, last_);
}

double MotionProfile::TimeAt(double s) const {
  s = std::clamp(s, 0.0, length_);
  if (s < first_) {
    return TimeBetween(entry_, Toward(entry_, peak_, acceleration_, s), s);
  }
  const double toGo = length_ - s;
  if (toGo < last_) {
    // Counted back from the end, so that the end falls exactly at the duration.
    return duration_ - TimeBetween(Toward(exit_, peak_, acceleration_, toGo), exit_, toGo);
  }
  return cruiseStartTime_ + (s - first_) / peak_;
}

double MotionProfile::SpeedAt(double s) const {
  s = std::clamp(s, 0.0, length_);
  if (s < first_) {
    return Toward(entry_, peak_, acceleration_, s);
  }
  const double toGo = length_ - s;
  if (toGo < last_) {
    return Toward(exit_, peak_, acceleration_, toGo);
  }
  return peak_;
}

} // namespace motion
