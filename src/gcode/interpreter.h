// interpreter.h - the G-code a job runs, interpreted one block (line) at a time into straight moves
// in machine millimetres (arcs as chords), dwells, operator pauses and pin 14 switchings. A block
// is read and checked whole, then applied whole: a block that is refused changes nothing.
#pragma once

#include "gcode/error.h"
#include "gcode/expression.h"
#include "gcode/ops.h"
#include "gcode/parameters.h"
#include "gcode/settings.h"
#include "gcode/units.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gcode {

// A number as a program would write it: at most four decimals, trailing zeros cut (200.04, 0.5,
// 250).
std::string DecimalText(double value);

enum class MotionMode {
  none,
  rapid,
  feed,
  clockwiseArc,
  counterClockwiseArc,
  drill,      // G81
  drillDwell, // G82
  peck,       // G83
  chipBreak,  // G73
  bore,       // G85
  boreDwell,  // G89
};
enum class PathMode { blend, exactStop, exactPath }; // G64, G61, G61.1
enum class Plane { xy, zx, yz };
enum class Spindle { off, clockwise, counterClockwise };

// "G1", the code of motion mode `mode`; empty for none (G80 in force).
std::string MotionCodeName(MotionMode mode);

// What one block leaves for the next: the modal settings, where the machine stands and the
// offsets in force.
struct ModalState {
  Vec3 position;            // machine mm, where the last move ended
  Vec3 offset;              // all offsets in force: machine = program + offset, mm
  Vec3 workOffset;          // the coordinate system's (G54..G59.3), mm
  Vec3 axisOffset;          // G92's, mm
  double toolLengthMm = 0;  // G43, G43.1: along Z
  int coordinateSystem = 1; // 1 for G54 .. 9 for G59.3
  MotionMode motion = MotionMode::none;
  Plane plane = Plane::xy;
  bool inches = false;
  bool incremental = false;
  bool arcCentresAbsolute = false; // G90.1; G91.1 (the default) from the start point
  bool inverseTime = false;        // G93; G94 (the default) per minute
  bool retractToStart = false;     // G98; G99 (the default) retracts cycles to R
  bool toolLengthOn = false;       // G43 or G43.1 in force
  PathMode path = PathMode::blend;
  double cornerToleranceMm = 0;       // G64 P, 0 for the machine's own
  double naiveToleranceMm = 0;        // G64 Q
  std::optional<double> feedMmPerMin; // F, kept in mm/min so that G20/G21 keep its speed
  std::optional<double> spindleSpeed; // S: the spindle's speed, or a laser's power
  int selectedTool = 0;               // T
  int tool = 0;                       // the tool in the spindle (M6)
  Spindle spindle = Spindle::off;     // M3, M4, M5
  bool mist = false;                  // M7
  bool flood = false;                 // M8 (M9 clears both)
  // A canned cycle's words that stay for the next hole (machine mm; the Z of the R plane and of
  // the bottom), and the Z the series of cycles started from, which G98 retracts to.
  double cycleR = 0;
  double cycleZ = 0;
  double cycleP = 0;
  double cycleQ = 0;
  double cycleStartZ = 0;
  bool ended = false;      // M2 or M30 was read
  std::uint32_t lines = 0; // the line last run
  std::uint64_t ops = 0;   // ops made
  friend bool operator==(const ModalState &, const ModalState &) = default;
};

// The offsets a program keeps, machine mm: each coordinate system's (G54 to G59.3), the G28 and
// G30 positions, G92's offset and the tool length in force.
struct StoredOffsets {
  std::array<Vec3, 9> systems{};
  Vec3 g28;
  Vec3 g30;
  Vec3 g92;
  double toolLengthMm = 0;
};

// A block read and run but not yet in force: the modal state it leaves and its parameter
// settings, all checked (Interpreter::Read, Interpreter::Commit).
struct PendingBlock {
  ModalState state;
  std::vector<ngc::Assignment> settings;
};

// Interprets blocks one at a time, keeping the modal state between them. A value type: a copy
// interprets ahead (a whole program checked before it runs) without touching the original.
class Interpreter {
public:
  explicit Interpreter(const GcodeSettings &settings);

  // Runs the next block: its ops are appended to `ops`. A refused block changes nothing, neither
  // the modal state, the parameters nor `ops`; the error's line is the block's number. A block
  // longer than kMaxLineLength is refused, and so is an o-word line, which needs the program's
  // structure (ProgramRun runs those).
  std::optional<GcodeError> Execute(std::string_view block, std::vector<Op> &ops);
  // The same for line `line` of a program (its number in the file, whatever ran before it).
  std::optional<GcodeError> Execute(std::string_view block, std::vector<Op> &ops,
                                    std::uint32_t line);
  // Execute in two halves, for a caller that checks the ops further (against the machine's soft
  // limits) before the block comes into force, with no copy of the interpreter to fall back on:
  // Read appends the block's ops and changes nothing else; Commit brings the block into force,
  // nothing else having changed this interpreter in between.
  std::variant<PendingBlock, GcodeError> Read(std::string_view block, std::vector<Op> &ops) const;
  std::variant<PendingBlock, GcodeError> Read(std::string_view block, std::vector<Op> &ops,
                                              std::uint32_t line) const;
  void Commit(PendingBlock block);

  const ModalState &State() const { return state_; }
  ngc::Parameters &Parameters() { return parameters_; }
  const ngc::Parameters &Parameters() const { return parameters_; }
  // What is kept between commands: the coordinate systems, G92, the G28 and G30 positions (those
  // set), the tool and its length.
  GcodeKept Kept() const;
  StoredOffsets Stored() const;
  // Takes what Kept() gave back, as the modal state in force; false (nothing changed) for values
  // no program could have left.
  bool Restore(const GcodeKept &kept);
  const GcodeSettings &Settings() const { return settings_; }
  bool Ended() const { return state_.ended; }
  // Where the machine stands now (a front end moved it, say): the next block starts from there.
  void MoveTo(const Vec3 &position) { state_.position = position; }
  // Goes on after `other` (a copy of this one that the operator's blocks ran on at a pause): its
  // parameters (offsets set, probe results), G92, tool and position come into force; this one's
  // modal codes and coordinate system stay, so the program runs on as it was written.
  void TakeOffsets(const Interpreter &other);
  // Starts a new program from the present position: RS274's defaults again, lines counted anew.
  void Restart();

private:
  // Commits a block read, or gives its error.
  std::optional<GcodeError> Committed(std::variant<PendingBlock, GcodeError> read);
  // Keeps the read-only parameters up to date: #5420.. the position, #5400 the tool.
  void ProvidePosition();

  GcodeSettings settings_;
  ModalState state_;
  ngc::Parameters parameters_;
};

// A probing block (G38.2 to G38.5), as MDI takes it: the block with G1 in place of the probing
// code, which the interpreter runs for the target and feed, and what the code asks for.
struct ProbingBlock {
  std::string asFeed;
  bool towardTouch = true;      // G38.2, G38.3; G38.4 and G38.5 move until the touch ends
  bool failWithoutTouch = true; // G38.2, G38.4
};
// The probing block `block` is, or nothing (comments are not looked into).
std::optional<ProbingBlock> FindProbing(std::string_view block);

// The modal state that `kept` leaves in force: its `offset` (G5x, G92 and the tool's length) is
// what machine minus work position is, and its coordinate system, G92 offset and tool say where
// that comes from.
ModalState KeptModalState(const GcodeKept &kept);

// "G55", the code that selects coordinate system `system` (1 to 9).
std::string CoordinateSystemName(int system);

using GcodeResult = std::variant<Program, GcodeError>;

// The program read whole from `input`, or its first error.
GcodeResult ParseGcode(std::istream &input, const GcodeSettings &settings);

// The program in `text`, its o-words run, or its first error.
GcodeResult ParseGcode(std::string_view text, const GcodeSettings &settings);

// Reads the next line of `input` into `line` without its end; false at the end. A line longer
// than kMaxLineLength is held only so far as to be refused (one character more).
bool ReadLine(std::istream &input, std::string &line);

// The next line of `text` into `line`, `text` moving past it; false when `text` is empty. A line
// longer than kMaxLineLength is cut to one character more, so that it is refused.
bool NextLine(std::string_view &text, std::string_view &line);

} // namespace gcode
