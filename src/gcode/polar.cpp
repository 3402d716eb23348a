// polar.cpp - turns @ and ^ into X and Y about the origin of the program's coordinates.
#include "gcode/polar.h"

#include <cmath>
#include <numbers>

namespace gcode::ngc {

std::variant<PlanePoint, std::string> PolarTarget(PlanePoint current, std::optional<double> radius,
                                                  std::optional<double> angleDegrees,
                                                  bool incremental) {
  constexpr double kDegreesPerRadian = 180 / std::numbers::pi;
  const bool atOrigin = current.x == 0 && current.y == 0;
  // Only an exactly zero X and Y count as the origin; there atan2 gives an angle of 0 that the
  // program never chose.
  if (atOrigin && incremental) {
    return std::string("@ and ^ under G91 cannot start at X0 Y0: the angle there is undefined");
  }
  // Under G90, ^ alone fixes the angle, so only @ without ^ is refused here.
  if (atOrigin && !angleDegrees) {
    return std::string("@ at X0 Y0 needs ^: the angle there is undefined");
  }
  const double currentRadius = std::hypot(current.x, current.y);
  const double currentAngle = std::atan2(current.y, current.x) * kDegreesPerRadian;
  // From (3, 4), with radius 5 and angle about 53.13 degrees: G91 @2 gives r 7, G90 @2 gives 2,
  // and no @ keeps 5; the angle follows the same three cases.
  const double r = !radius ? currentRadius : incremental ? currentRadius + *radius : *radius;
  const double degrees = !angleDegrees ? currentAngle
                         : incremental ? currentAngle + *angleDegrees
                                       : *angleDegrees;
  const double angle = degrees / kDegreesPerRadian;
  return PlanePoint{r * std::cos(angle), r * std::sin(angle)};
}

} // namespace gcode::ngc
