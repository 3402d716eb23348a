// motion_profile.h - speed over a segment's path as three phases of constant acceleration,
// cruise and constant acceleration, and the time at which the motion reaches any point of it,
// with at most one square root: what step times are worked out from.
#pragma once

namespace motion {

// The speed (mm/s) reached from `speed` after `distanceMm` at `acceleration` (mm/s^2):
// v^2 = v0^2 + 2 a d. Read backwards, the highest speed that can still brake to `speed` within
// the distance.
double ReachableSpeed(double speed, double acceleration, double distanceMm);
// The speed left from `speed` after braking over `distanceMm` at `acceleration`: v^2 = v0^2 -
// 2 a d; 0 where it stands before the distance ends.
double BrakedSpeed(double speed, double acceleration, double distanceMm);

// Speed over the segment's path s (0 to L):
//
//   speed
//    peak |       ________________
//         |     /                  \        phase 1: from the entry toward the peak,
//   entry |   /                      \      phase 2: at the peak,
//         |                            \    phase 3: from the peak to the exit,
//    exit |                             .   each at the acceleration, up or down.
//         +---------+----------------+---+--> s
//         0       first            L - last   L
//
// The peak is the cruise speed, or less where the segment is too short to reach it (a
// triangle). An entry above the cruise (a feed override turned down, a braking) comes down to
// it first; an entry that can only brake all along to its exit never cruises.
//
// The time to cover d from v0 under acceleration +-a is 2 d / (v0 + v1), v1 = sqrt(v0^2 +- 2 a d):
// no cancellation for short distances at high speed, and finite from rest.
class MotionProfile {
public:
  MotionProfile() = default;
  // Speeds in mm/s (the cruise above 0), acceleration in mm/s^2, length in mm. Entry and exit
  // must be reachable from each other within the length (the planner's are).
  MotionProfile(double entrySpeed, double cruiseSpeed, double exitSpeed, double acceleration,
                double lengthMm);

  // Seconds from the segment's start until the motion reaches `s` mm along it (0 to L).
  double TimeAt(double s) const;
  // The speed at `s` mm along it.
  double SpeedAt(double s) const;
  // Seconds from the start to the end.
  double Duration() const { return duration_; }
  double Length() const { return length_; }
  double Entry() const { return entry_; }
  double Exit() const { return exit_; }

private:
  double entry_ = 0;
  double peak_ = 0;
  double exit_ = 0;
  double acceleration_ = 0;
  double length_ = 0;
  double first_ = 0; // mm of phase 1
  double last_ = 0;  // mm of phase 3
  double cruiseStartTime_ = 0;
  double duration_ = 0;
};

} // namespace motion
