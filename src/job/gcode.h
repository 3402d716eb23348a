// gcode.h - the G-code a job runs, interpreted one block (line) at a time into straight moves in
// machine millimetres (arcs as chords), dwells, operator pauses and pin 14 switchings. A block is
// read and checked whole, then applied whole: a block that is refused changes nothing.
#pragma once

#include "job/machine.h"
#include "job/units.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace job {

// A straight move to `end` (machine mm), and to `target`, its nearest step, once the machine has
// checked it (MoveChecker). A rapid (G0, G28) carries the settings' rapid feed. Under G61 the
// path stops at its end; under G64 (the default) it may blend into the next.
struct Move {
  Vec3 end;
  double feedMmPerMin;
  bool rapid;
  std::uint32_t line;
  bool exactStop = false;
  StepPoint target{};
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

// What a block makes: moves, and the steps that are no motion.
using Op = std::variant<Move, Dwell, OperatorPause, Pin14>;

// The program line an op came from.
std::uint32_t LineOf(const Op &op);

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
// The longest line read; a longer one is refused before it is held whole (LinuxCNC allows 256
// characters, CAM programs stay far below this).
inline constexpr std::size_t kMaxLineLength = 4096;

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

enum class MotionMode { none, rapid, feed, clockwiseArc, counterClockwiseArc };
enum class Plane { xy, zx, yz };
enum class Spindle { off, clockwise, counterClockwise };

// What one block leaves for the next: the modal settings, where the machine stands and the
// offsets in force.
struct ModalState {
  Vec3 position; // machine mm, where the last move ended
  Vec3 offset;   // G92: machine = program + offset, mm
  MotionMode motion = MotionMode::none;
  Plane plane = Plane::xy;
  bool inches = false;
  bool incremental = false;
  bool exactStop = false;             // G61; G64 (the default) blends
  std::optional<double> feedMmPerMin; // F, kept in mm/min so that G20/G21 keep its speed
  Spindle spindle = Spindle::off;     // M3, M4, M5
  bool mist = false;                  // M7
  bool flood = false;                 // M8 (M9 clears both)
  bool ended = false;                 // M2 or M30 was read
  std::uint32_t lines = 0;            // blocks read
  std::uint64_t ops = 0;              // ops made
};

// The modal codes as grbl's $G reports them: "G1 G17 G21 G90 G94 G64 M5 M9 F100" (F in the
// units in force).
std::string ModalText(const ModalState &state);

// Interprets blocks one at a time, keeping the modal state between them. A value type: a copy
// interprets ahead (a whole program checked before it runs) without touching the original.
class Interpreter {
public:
  explicit Interpreter(const GcodeSettings &settings);

  // Runs the next block: its ops are appended to `ops`. A refused block changes nothing, neither
  // the modal state nor `ops`; the error's line is the block's number. A block longer than
  // kMaxLineLength is refused.
  std::optional<GcodeError> Execute(std::string_view block, std::vector<Op> &ops);

  const ModalState &State() const { return state_; }
  const GcodeSettings &Settings() const { return settings_; }
  bool Ended() const { return state_.ended; }
  // Where the machine stands now (a front end moved it, say): the next block starts from there.
  void MoveTo(const Vec3 &position) { state_.position = position; }
  // Starts a new program from the present position: RS274's defaults again, lines counted anew.
  void Restart();

private:
  GcodeSettings settings_;
  ModalState state_;
};

using GcodeResult = std::variant<Program, GcodeError>;

// The program read line by line from `input`, or its first error.
GcodeResult ParseGcode(std::istream &input, const GcodeSettings &settings);

// The program in `text`, or its first error.
GcodeResult ParseGcode(std::string_view text, const GcodeSettings &settings);

// Reads the next line of `input` into `line` without its end; false at the end. A line longer
// than kMaxLineLength is held only so far as to be refused (one character more).
bool ReadLine(std::istream &input, std::string &line);

// The next line of `text` into `line`, `text` moving past it; false when `text` is empty. A line
// longer than kMaxLineLength is cut to one character more, so that it is refused.
bool NextLine(std::string_view &text, std::string_view &line);

} // namespace job
