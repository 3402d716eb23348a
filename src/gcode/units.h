// units.h - positions in millimetres and in steps, and the one checked way between them, so that
// no number a program or a file gives can overflow a step count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace gcode {

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;
  friend bool operator==(const Vec3 &, const Vec3 &) = default;
  friend Vec3 operator+(const Vec3 &a, const Vec3 &b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend Vec3 operator-(const Vec3 &a, const Vec3 &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
};

inline constexpr double kMmPerInch = 25.4;

// A machine position in steps, or a move in steps, per axis (x, y, z).
using StepPoint = std::array<std::int64_t, 3>;

// Steps per millimetre of each axis (table steps: half steps in half step).
using AxisScales = std::array<double, 3>;

// The largest position (steps, either sign) a machine can hold: 2^53, the largest integer a
// double holds exactly, so that millimetres convert exactly and the difference of two positions
// fits 64 bits. A kept state holding more is damaged.
inline constexpr std::int64_t kMaxPositionSteps = std::int64_t{1} << 53;
// The most steps one driver move makes on an axis: its counts are signed 32-bit.
inline constexpr std::int64_t kMaxMoveSteps = 2147483647;

double Coordinate(const Vec3 &point, std::size_t axis);
void SetCoordinate(Vec3 &point, std::size_t axis, double value);

// `steps` of an axis of `scale` steps per mm, in millimetres; the machine position `point` in
// millimetres.
double MillimetresOf(double scale, std::int64_t steps);
Vec3 MillimetresOf(const AxisScales &scales, const StepPoint &point);

// An axis's step rate (steps/s) as its speed along the axis, in mm/s and in mm/min.
inline double MmPerSecondOf(double stepsPerSecond, double scale) {
  return stepsPerSecond / scale;
}
inline double MmPerMinuteOf(double stepsPerSecond, double scale) {
  return MmPerSecondOf(stepsPerSecond, scale) * 60;
}

// The step nearest `mm` on an axis, or nothing when it lies beyond kMaxPositionSteps or is no
// number.
std::optional<std::int64_t> StepsOf(double scale, double mm);
// The step point nearest `mm`, or nothing when an axis is out of range (see above).
std::optional<StepPoint> StepsOf(const AxisScales &scales, const Vec3 &mm);

// The step point nearest `mm`, each axis held within kMaxPositionSteps: for positions a caller
// has checked already, or made itself (a test's path).
StepPoint NearestSteps(const AxisScales &scales, const Vec3 &mm);

// Whether the move from `from` to `to` fits one driver move on every axis.
bool FitsOneMove(const StepPoint &from, const StepPoint &to);

} // namespace gcode
