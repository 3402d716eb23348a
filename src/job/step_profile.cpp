// step_profile.cpp - step times under a trapezoid of speed: the phase boundaries once per
// segment, then one branch and at most one square root per step.
#include "job/step_profile.h"

#include <algorithm>
#include <cmath>

namespace job {
namespace {

// Seconds to cover `distanceMm` from `speed`, accelerating at `acceleration`.
double TimeToCover(double speed, double acceleration, double distanceMm) {
  if (distanceMm <= 0) {
    return 0;
  }
  return 2 * distanceMm / (speed + ReachableSpeed(speed, acceleration, distanceMm));
}

} // namespace

double ReachableSpeed(double speed, double acceleration, double distanceMm) {
  return std::sqrt(speed * speed + 2 * acceleration * distanceMm);
}

double BrakedSpeed(double speed, double acceleration, double distanceMm) {
  return std::sqrt(std::max(0.0, speed * speed - 2 * acceleration * distanceMm));
}

StepProfile::StepProfile(double entrySpeed, double nominalSpeed, double exitSpeed,
                         double acceleration, double lengthMm, std::uint64_t steps)
    : entrySpeed_(entrySpeed), exitSpeed_(exitSpeed), acceleration_(acceleration),
      stepLength_(lengthMm / static_cast<double>(steps)), steps_(steps) {
  // Where accelerating from the entry meets braking to the exit, when below nominal.
  const double triangleTop = std::sqrt(
      (2 * acceleration * lengthMm + entrySpeed * entrySpeed + exitSpeed * exitSpeed) / 2);
  peakSpeed_ = std::min(nominalSpeed, triangleTop);
  const double peakSquared = peakSpeed_ * peakSpeed_;
  // Clamped, so that rounding in the planner's speeds cannot give a phase a negative length.
  cruiseStart_ =
      std::clamp((peakSquared - entrySpeed * entrySpeed) / (2 * acceleration), 0.0, lengthMm);
  brakeLength_ = std::clamp((peakSquared - exitSpeed * exitSpeed) / (2 * acceleration), 0.0,
                            lengthMm - cruiseStart_);
  cruiseStartTime_ = TimeToCover(entrySpeed, acceleration, cruiseStart_);
  duration_ = cruiseStartTime_ + (lengthMm - cruiseStart_ - brakeLength_) / peakSpeed_ +
              TimeToCover(exitSpeed, acceleration, brakeLength_);
}

StepProfile::Place StepProfile::PlaceOf(std::uint64_t step) const {
  const double travelled = static_cast<double>(step) * stepLength_;
  if (travelled < cruiseStart_) {
    return {Phase::accelerating, travelled};
  }
  // Counted back from the end, so that the last step falls exactly at the duration.
  const double toGo = static_cast<double>(steps_ - step) * stepLength_;
  if (toGo < brakeLength_) {
    return {Phase::braking, toGo};
  }
  return {Phase::cruising, travelled - cruiseStart_};
}

double StepProfile::TimeOfStep(std::uint64_t step) const {
  const Place place = PlaceOf(step);
  switch (place.phase) {
  case Phase::accelerating:
    return TimeToCover(entrySpeed_, acceleration_, place.mm);
  case Phase::braking:
    return duration_ - TimeToCover(exitSpeed_, acceleration_, place.mm);
  case Phase::cruising:
    break;
  }
  return cruiseStartTime_ + place.mm / peakSpeed_;
}

double StepProfile::SpeedAtStep(std::uint64_t step) const {
  const Place place = PlaceOf(step);
  if (place.phase == Phase::cruising) {
    return peakSpeed_;
  }
  // Braking mirrors accelerating from the exit speed.
  const double from = place.phase == Phase::accelerating ? entrySpeed_ : exitSpeed_;
  return ReachableSpeed(from, acceleration_, place.mm);
}

double StepTimes::Next() {
  ++step_;
  const double speed = profile_->SpeedAtStep(step_);
  // A profile that starts or ends standing still has a speed of 0 there; the step beyond it
  // then takes the speed of its other end.
  const double slower =
      std::min(speed_, speed) > 0 ? std::min(speed_, speed) : std::max(speed_, speed);
  // A step that starts and ends at rest (a one-step move) takes the profile's own time, which
  // accelerates into it and brakes out of it.
  seconds_ += slower > 0 ? profile_->StepLength() / slower
                         : profile_->TimeOfStep(step_) - profile_->TimeOfStep(step_ - 1);
  speed_ = speed;
  return seconds_;
}

double SteppedDuration(const StepProfile &profile) {
  StepTimes times(profile);
  double seconds = 0;
  while (times.Step() < profile.Steps()) {
    seconds = times.Next();
  }
  return seconds;
}

} // namespace job
