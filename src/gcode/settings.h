// settings.h - what a machine hands the interpreter: where G28 and G30 go, how fine arcs are
// cut, the feed of rapids, what pin 14 does, the tool table, the bounds on a program's work, and
// the G-code state kept from one command to the next.
#pragma once

#include "gcode/units.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gcode {

enum class StepMode { Half, Full };
enum class ReferenceLevel { High, Low };
enum class ReferenceLines { Single, Three };
// Which M codes switch pin 14: M3/M4 on and M5 off, M7/M8 on and M9 off, or none.
enum class Pin14Use { Spindle, Coolant, None };

// A tool of the tool table: what M6 tells the operator to insert, and the length G43 H takes.
struct Tool {
  std::string name;
  double lengthMm = 0;
};

// What the G-code interpreter keeps between commands: the parameters LinuxCNC keeps in its
// parameter file (G28 and G30 positions, G92, the coordinate systems) that differ from a fresh
// start, the tool in the spindle and the tool length in force.
struct GcodeKept {
  std::vector<std::pair<int, double>> parameters;
  int tool = 0;
  bool toolLengthOn = false;
  double toolLengthMm = 0;
};

// A generous bound on a program's ops, so that tiny tolerances or huge arcs are refused
// instead of exhausting memory: 10 million ops take about 480 MB.
inline constexpr std::size_t kDefaultMaxOps = 10'000'000;
// A line's ops, held together until the whole line has run: far more than any real line makes
// (a helix of a hundred turns), and at most some 10 MB.
inline constexpr std::size_t kMaxLineOps = 100'000;
// Lines a program may run, its loops and calls counted: enough for any real program, few enough
// that an endless loop ends within seconds.
inline constexpr std::uint64_t kDefaultMaxExecutedLines = 10'000'000;
// The longest line read; a longer one is refused before it is held whole (LinuxCNC allows 256
// characters, CAM programs stay far below this).
inline constexpr std::size_t kMaxLineLength = 4096;

// What the program runs on: where the machine stands, where G28 and G30 go until G28.1 and
// G30.1 store other positions, how fine arcs are cut, the feed of rapid moves, which M codes
// switch pin 14 and the tools that M6 and G43 know.
struct GcodeSettings {
  Vec3 start;
  Vec3 home;
  double arcToleranceMm = 0.002;
  double rapidMmPerMin = 0;
  Pin14Use pin14 = Pin14Use::None;
  double spindleDelaySeconds = 0; // a dwell after M3 or M4 starts the spindle on pin 14
  std::size_t maxOps = kDefaultMaxOps;
  std::uint64_t maxExecutedLines = kDefaultMaxExecutedLines; // o-word loops and calls included
  std::map<int, Tool> tools;
};

} // namespace gcode
