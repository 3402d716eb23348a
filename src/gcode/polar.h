// polar.h - polar coordinates: a move's X and Y from @ (a radius) and ^ (an angle in
// degrees, counter-clockwise from +X), as LinuxCNC takes them.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace gcode::ngc {

struct PlanePoint {
  double x = 0;
  double y = 0;
};

// The X and Y, in program coordinates, that @`radius` and ^`angleDegrees` give from the current
// point `current`: about the origin X0 Y0, absolutely under G90, and under G91 added to the
// current point's own radius and angle (so G91 ^90 turns it a quarter about the origin). A word
// left out keeps the current point's radius or angle; where the current point is the origin that
// angle is undefined, so G91, or G90 with @ alone, is refused there. The caller refuses @ and ^
// on a line with X or Y.
std::variant<PlanePoint, std::string> PolarTarget(PlanePoint current, std::optional<double> radius,
                                                  std::optional<double> angleDegrees,
                                                  bool incremental);

} // namespace gcode::ngc
