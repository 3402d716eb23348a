// gcode.h - the G-code subset a job runs, interpreted completely into straight moves in machine
// millimetres (arcs as chords), dwells, operator pauses and pin 14 switchings.
#pragma once

#include "job/machine.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace job {

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;
};

// A straight move to `end` (machine mm). A rapid (G0, G28) carries the settings' rapid feed.
// Under G61 the path stops at its end; under G64 (the default) it may blend into the next.
struct Motion {
  Vec3 end;
  double feedMmPerMin;
  bool rapid;
  std::uint32_t line;
  bool exactStop = false;
};

struct Dwell {
  double seconds;
  std::uint32_t line;
};

// M0 (optional false) or M1 (optional true): wait for the operator.
struct OperatorPause {
  bool optional;
  std::uint32_t line;
};

struct Pin14 {
  bool on;
  std::uint32_t line;
};

using Op = std::variant<Motion, Dwell, OperatorPause, Pin14>;

struct Program {
  std::vector<Op> ops;
  std::uint32_t lines = 0; // lines read: up to M2/M30, or all of them
};

// Where a program is wrong: 1-based line and column of the offending word in the line as
// written. The caller prints "FILE:LINE:COL: message".
struct GcodeError {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;
};

// A generous bound on a program's ops, so that tiny tolerances or huge arcs are refused
// instead of exhausting memory: 10 million ops take about 480 MB.
inline constexpr std::size_t kDefaultMaxOps = 10'000'000;

// What the program runs on: where the machine stands, where G28 goes, how fine arcs are cut,
// the feed of rapid moves and which M codes switch pin 14.
struct GcodeSettings {
  Vec3 start;
  Vec3 home;
  double arcToleranceMm = 0.002;
  double rapidMmPerMin = 0;
  Pin14Use pin14 = Pin14Use::None;
  std::size_t maxOps = kDefaultMaxOps;
};

// A number as a program would write it: at most four decimals, trailing zeros cut (200.04, 0.5,
// 250).
std::string DecimalText(double value);

// The settings a machine gives a program that starts at `start`: each axis's home_mm,
// arc_tolerance_mm, rapid_mm_min and pin14.
GcodeSettings GcodeSettingsFor(const MachineConfig &machine, const Vec3 &start);

using GcodeResult = std::variant<Program, GcodeError>;

// The program read line by line from `input`, or its first error.
GcodeResult ParseGcode(std::istream &input, const GcodeSettings &settings);

// The program in `text`, or its first error.
GcodeResult ParseGcode(std::string_view text, const GcodeSettings &settings);

} // namespace job
