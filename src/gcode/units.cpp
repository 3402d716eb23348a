// units.cpp - millimetres to steps, rounded once and checked.
#include "gcode/units.h"

#include <algorithm>
#include <cmath>

namespace gcode {

// Axis 0 is x, 1 is y, and any other index is z.
double Coordinate(const Vec3 &point, std::size_t axis) {
  return axis == 0 ? point.x : axis == 1 ? point.y : point.z;
}

void SetCoordinate(Vec3 &point, std::size_t axis, double value) {
  (axis == 0 ? point.x : axis == 1 ? point.y : point.z) = value;
}

double MillimetresOf(double scale, std::int64_t steps) {
  return static_cast<double>(steps) / scale;
}

Vec3 MillimetresOf(const AxisScales &scales, const StepPoint &point) {
  Vec3 mm;
  for (std::size_t axis = 0; axis < point.size(); ++axis) {
    SetCoordinate(mm, axis, MillimetresOf(scales[axis], point[axis]));
  }
  return mm;
}

namespace {

constexpr auto kStepLimit = static_cast<double>(kMaxPositionSteps);

} // namespace

std::optional<std::int64_t> StepsOf(double scale, double mm) {
  // Rounded once: 1.2345 mm at 400 steps per mm is 493.8, so 494 steps.
  const double steps = std::round(mm * scale);
  // Written negated so that NaN, for which every comparison is false, is refused along with
  // infinities and values beyond 2^53.
  if (!(std::abs(steps) <= kStepLimit)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(steps);
}

StepPoint NearestSteps(const AxisScales &scales, const Vec3 &mm) {
  StepPoint point{};
  for (std::size_t axis = 0; axis < point.size(); ++axis) {
    const double steps = std::round(Coordinate(mm, axis) * scales[axis]);
    // Unlike StepsOf, an out-of-range value is held at ±2^53 instead of refused, which keeps a
    // finite one within the int64 cast.
    point[axis] = static_cast<std::int64_t>(std::clamp(steps, -kStepLimit, kStepLimit));
  }
  return point;
}

std::optional<StepPoint> StepsOf(const AxisScales &scales, const Vec3 &mm) {
  StepPoint point{};
  for (std::size_t axis = 0; axis < point.size(); ++axis) {
    const auto steps = StepsOf(scales[axis], Coordinate(mm, axis));
    if (!steps) {
      return std::nullopt;
    }
    point[axis] = *steps;
  }
  return point;
}

bool FitsOneMove(const StepPoint &from, const StepPoint &to) {
  for (std::size_t axis = 0; axis < from.size(); ++axis) {
    // For points within ±2^53, as StepsOf makes them, the difference fits 64 bits; the bound is a
    // signed 32-bit driver count.
    const std::int64_t delta = to[axis] - from[axis];
    if (delta < -kMaxMoveSteps || delta > kMaxMoveSteps) {
      return false;
    }
  }
  return true;
}

} // namespace gcode
