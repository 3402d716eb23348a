// step_profile.h - when each lead step of a planned segment falls: speed over the path as a
// trapezoid of constant acceleration, cruise and constant braking, evaluated per step with at
// most one square root and no allocation, so that the worker can take each step's time from it.
#pragma once

#include <cstdint>

namespace job {

// The speed (mm/s) reached from `speed` after `distanceMm` at `acceleration` (mm/s^2):
// v^2 = v0^2 + 2 a d. Read backwards, the highest speed that can still brake to `speed` within
// the distance.
double ReachableSpeed(double speed, double acceleration, double distanceMm);
// The speed left from `speed` after braking over `distanceMm` at `acceleration`: v^2 = v0^2 -
// 2 a d; 0 where it stands before the distance ends.
double BrakedSpeed(double speed, double acceleration, double distanceMm);

// Speed over the segment's path s (0 to L), its N lead steps at s_k = k L / N:
//
//   speed
//    peak |       ________________
//         |     /                  \  braking
//   entry |   /  accelerating        \  to
//         |                            exit
//         +---------+----------------+---+--> s
//         0    cruiseStart           |<->| L
//                                 brakeLength
//
// accelerating (s < cruiseStart): t(s) = 2 s / (v0 + sqrt(v0^2 + 2 a s));
// cruising at the peak: t(s) = t(cruiseStart) + (s - cruiseStart) / peak;
// braking (the last brakeLength): the mirror of accelerating to the exit speed, timed back
// from the end, so that the last step falls exactly at the duration.
//
// The peak is the nominal speed, or less where the segment is too short to reach it (a
// triangle). 2 s / (v0 + sqrt(v0^2 + 2 a s)) is (-v0 + sqrt(v0^2 + 2 a s)) / a without the
// cancellation that formula suffers for short steps at high speed.
class StepProfile {
public:
  StepProfile() = default;
  // Speeds in mm/s, acceleration in mm/s^2; `steps` above 0. Entry and exit speeds must be
  // reachable from each other over `lengthMm` (the planner's are), and no higher than nominal.
  StepProfile(double entrySpeed, double nominalSpeed, double exitSpeed, double acceleration,
              double lengthMm, std::uint64_t steps);

  // Seconds from the segment's start to lead step `step` (1 to Steps()).
  double TimeOfStep(std::uint64_t step) const;
  // The speed at lead step `step` (0 to Steps(); 0 is the entry).
  double SpeedAtStep(std::uint64_t step) const;
  // Seconds from the start to the last step.
  double Duration() const { return duration_; }
  std::uint64_t Steps() const { return steps_; }
  double StepLength() const { return stepLength_; }

private:
  enum class Phase { accelerating, cruising, braking };
  // Where a lead step falls: its phase, and how far into it (accelerating, cruising) or before
  // the end (braking) in mm.
  struct Place {
    Phase phase;
    double mm;
  };
  Place PlaceOf(std::uint64_t step) const;

  double entrySpeed_ = 0;
  double peakSpeed_ = 0;
  double exitSpeed_ = 0;
  double acceleration_ = 0;
  double stepLength_ = 0;
  double cruiseStart_ = 0; // mm from the start where accelerating ends
  double brakeLength_ = 0; // mm before the end where braking begins
  double cruiseStartTime_ = 0;
  double duration_ = 0;
  std::uint64_t steps_ = 0;
};

// The lead steps' times as the step loop keeps them. Each interval between two steps is taken
// at the lower of the profile's speeds at its two ends, so that the first interval from rest, the
// last into rest and those on either side of a junction run at no more than the speed planned
// there (for an axis, what it can take up or give up at once), and the rate changes from step
// to step by no more than the acceleration allows. It is the profile's trapezoid made discrete,
// slower than the continuous one by a fraction of a step in each speed change.
class StepTimes {
public:
  explicit StepTimes(const StepProfile &profile)
      : profile_(&profile), speed_(profile.SpeedAtStep(0)) {}

  // Seconds from the profile's start to its next step.
  double Next();
  std::uint64_t Step() const { return step_; }

private:
  const StepProfile *profile_;
  double speed_;
  double seconds_ = 0;
  std::uint64_t step_ = 0;
};

// Seconds from a profile's start to its last step, as StepTimes takes them.
double SteppedDuration(const StepProfile &profile);

} // namespace job
