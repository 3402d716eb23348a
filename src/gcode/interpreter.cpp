// interpreter.cpp - interprets a block of G-code, read and checked whole, into machine-coordinate
// moves in RS274's order of execution; arcs are cut into chords within a tolerance, canned
// cycles expanded into their rapids, feeds and dwells.
#include "gcode/interpreter.h"

#include "gcode/block.h"
#include "gcode/flow.h"
#include "gcode/message.h"
#include "gcode/polar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <istream>
#include <limits>
#include <numbers>
#include <optional>
#include <regex>
#include <string>
#include <utility>

namespace gcode {

std::string DecimalText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  std::string result = text;
  result.erase(result.find_last_not_of('0') + 1);
  if (result.back() == '.') {
    result.pop_back();
  }
  return result == "-0" ? "0" : result;
}

namespace {

using namespace block; // NOLINT: the block's words and codes are this file's vocabulary
using ngc::ColumnAt;

using Point = std::array<double, 3>; // x, y, z

Point PointOf(const Vec3 &vector) {
  return {vector.x, vector.y, vector.z};
}

Vec3 Vec3Of(const Point &point) {
  return {point[0], point[1], point[2]};
}

// Closer than this (mm), two points are one: far below any step, far above rounding.
constexpr double kSamePointMm = 1e-6;
// How far half an R arc's chord may exceed its radius, as LinuxCNC allows (0.00005 inch): the
// rounding of a program written with three decimals.
constexpr double kRadiusToleranceMm = 0.00005 * kMmPerInch;
// How far G73 backs off and G83 stops short of the last depth, as LinuxCNC does (0.010 inch).
constexpr double kPeckClearanceMm = 0.010 * kMmPerInch;

// LinuxCNC's persistent parameters: the G28 and G30 positions, G92, the coordinate system in
// force and each system's offsets (20 apart), X first.
constexpr int kG28Parameter = 5161;
constexpr int kG30Parameter = 5181;
constexpr int kG92OnParameter = 5210;
constexpr int kG92Parameter = 5211;
constexpr int kSystemParameter = 5220;
constexpr int kFirstSystemParameter = 5221;
constexpr int kSystemStride = 20;
constexpr int kSystems = 9;
// Read-only: the tool, its length, the position in program units.
constexpr int kToolParameter = 5400;
constexpr int kToolLengthParameter = 5403;
constexpr int kPositionParameter = 5420;

int SystemParameter(int system, std::size_t axis) {
  return kFirstSystemParameter + (system - 1) * kSystemStride + static_cast<int>(axis);
}

double Numbered(const ngc::Parameters &parameters, int number) {
  const ngc::ParameterValue value = parameters.Get(number);
  const double *found = std::get_if<double>(&value);
  return found ? *found : 0;
}

// Coordinate system `system`'s offsets (1 for G54), as `parameters` hold them.
Vec3 SystemOffset(const ngc::Parameters &parameters, int system) {
  return Vec3Of({Numbered(parameters, SystemParameter(system, kX)),
                 Numbered(parameters, SystemParameter(system, kY)),
                 Numbered(parameters, SystemParameter(system, kZ))});
}

// Every offset in force together: machine = program + this.
Vec3 TotalOffset(const ModalState &state) {
  return {state.workOffset.x + state.axisOffset.x, state.workOffset.y + state.axisOffset.y,
          state.workOffset.z + state.axisOffset.z + (state.toolLengthOn ? state.toolLengthMm : 0)};
}

bool IsCycle(MotionMode mode) {
  return mode >= MotionMode::drill;
}

int MotionCode(MotionMode mode) {
  constexpr std::array<int, 11> kMotionCodes = {-1,   kG0,  kG1,  kG2,  kG3, kG81,
                                                kG82, kG83, kG73, kG85, kG89};
  return kMotionCodes.at(static_cast<std::size_t>(mode));
}

MotionMode MotionModeOf(int code) {
  for (std::size_t mode = 1; mode <= static_cast<std::size_t>(MotionMode::boreDwell); ++mode) {
    if (MotionCode(static_cast<MotionMode>(mode)) == code) {
      return static_cast<MotionMode>(mode);
    }
  }
  return MotionMode::none;
}

// ---- Arcs.
//
// An arc lies in a plane (u, v) with the remaining axis w along the plane's normal; u x v points
// along +w, so a positive angle turns counter-clockwise seen from +w, and G3 sweeps a positive
// angle, G2 a negative one. RS274 names G18 the ZX plane for that reason: u = Z, v = X, seen
// from +Y (a lathe-style X-then-Z order would turn every G18 arc the wrong way round).
//
//        v                    each chord end is computed from its own angle,
//        |   . end               angle(i) = start + sweep * i / n,
//        | .                  radius and w interpolated alike, and the last end is the
//        |.  sweep            programmed end point itself, so a full circle closes exactly.
//   centre ------- start -- u
//
// The chord count is grbl's, 0.5 * sweep * r / sqrt(tol * (2r - tol)), rounded up: that
// expression is never below the exact need sweep / (2 acos(1 - tol / r)), so every chord's
// sagitta stays within the tolerance (rounded down it could reach four times the tolerance).
struct PlaneAxes {
  std::size_t u, v, w;
  const char *name;        // "the XY plane (G17)"
  const char *centreWords; // the centre's words in that plane
};

constexpr std::array<PlaneAxes, 3> kPlanes = {{{kX, kY, kZ, "the XY plane (G17)", "I J"},
                                               {kZ, kX, kY, "the ZX plane (G18)", "I K"},
                                               {kY, kZ, kX, "the YZ plane (G19)", "J K"}}};

// The centre word of each axis: I for x, J for y, K for z.
constexpr std::size_t CentreLetter(std::size_t axis) {
  return kI + axis;
}

double ChordCount(double sweep, double radius, double tolerance) {
  if (!(tolerance < 2 * radius)) {
    return 1;
  }
  return std::max(1.0, std::ceil(0.5 * std::abs(sweep) * radius /
                                 std::sqrt(tolerance * (2 * radius - tolerance))));
}

// A circle's centre in the plane and the radii at the start and the end.
struct ArcGeometry {
  double centreU;
  double centreV;
  double startRadius;
  double endRadius;
};

// ---- A block run against the modal state, its words acting in RS274's order.

// One block's work: it runs on a copy of the modal state and collects its ops and its settings
// of parameters apart, so that the caller keeps them only when the whole block succeeded.
class BlockRunner {
public:
  BlockRunner(const GcodeSettings &settings, ModalState &state, const ngc::Parameters &parameters,
              std::vector<ngc::Assignment> &writes, std::vector<Op> &ops)
      : settings_(settings), state_(state), parameters_(parameters), writes_(writes), ops_(ops),
        lineStart_(ops.size()) {}

  Failure Run(const Block &block, std::string_view line) {
    const Slot motion = MotionToRun(block);
    if (Failure failure = CheckWordUse(block, motion)) {
      return failure;
    }
    if (Failure failure = Message(line)) {
      return failure;
    }
    if (Failure failure = SetFeed(block)) {
      return failure;
    }
    if (Failure failure = SetSpeedAndTool(block)) {
      return failure;
    }
    if (Failure failure = ChangeTool(block)) {
      return failure;
    }
    if (Failure failure = SwitchPin14(block)) {
      return failure;
    }
    if (block.In(Group::NonModal).code == kG4) {
      if (Failure failure = RunDwell(block)) {
        return failure;
      }
    }
    SetModes(block);
    if (Failure failure = SetToolLength(block)) {
      return failure;
    }
    SelectCoordinateSystem(block);
    if (Failure failure = SetPathControl(block)) {
      return failure;
    }
    if (Failure failure = RunNonModal(block)) {
      return failure;
    }
    if (motion.Used()) {
      if (Failure failure = RunMotion(block, motion)) {
        return failure;
      }
    }
    return Stop(block);
  }

private:
  double Scale() const { return state_.inches ? kMmPerInch : 1; }
  // The scale of the block's own words: its G20 or G21 acts before them.
  double Scale(const Block &block) const {
    const Slot &units = block.In(Group::Units);
    return units.Used() ? (units.code == kG20 ? kMmPerInch : 1) : Scale();
  }
  std::uint32_t Line() const { return state_.lines; }
  bool Takes(const Block &block, int code) const { return block.In(Group::NonModal).code == code; }

  // Whether the line's axis words belong to its non-modal code (or G43.1) rather than a motion.
  static bool AxesTakenElsewhere(const Block &block) {
    const int nonModal = block.In(Group::NonModal).code;
    return nonModal == kG10 || nonModal == kG28 || nonModal == kG30 || nonModal == kG92 ||
           block.In(Group::ToolLength).code == kG43_1;
  }

  // The motion this line makes: its own motion code, or the modal one when it has axis words
  // that nothing else takes. Its column is the motion code's or the first axis word's.
  Slot MotionToRun(const Block &block) const {
    if (block.In(Group::Motion).Used()) {
      return block.In(Group::Motion);
    }
    if ((block.AnyAxis() || block.Polar()) && !AxesTakenElsewhere(block)) {
      return {MotionCode(state_.motion), block.FirstAxisColumn()};
    }
    return {};
  }

  // Words that nothing on the line would use, and axis words claimed twice.
  Failure CheckWordUse(const Block &block, const Slot &motion) const {
    const Slot &nonModal = block.In(Group::NonModal);
    const Slot &explicitMotion = block.In(Group::Motion);
    if (explicitMotion.Used() && AxesTakenElsewhere(block)) {
      const Slot &other = nonModal.Used() ? nonModal : block.In(Group::ToolLength);
      return LineError{std::max(explicitMotion.column, other.column),
                       CodeName('G', explicitMotion.code) + " and " + CodeName('G', other.code) +
                           " on one line both take the axis words; put them on separate lines",
                       ErrorKind::axisWordsConflict};
    }
    if ((block.AnyAxis() || block.Polar()) && !motion.Used() && !AxesTakenElsewhere(block)) {
      return LineError{block.FirstAxisColumn(),
                       "coordinates without a motion mode: put G0, G1, G2 or G3 first",
                       ErrorKind::axisWordsUnused};
    }
    if (explicitMotion.code == kG80 && block.AnyAxis()) {
      return LineError{block.FirstAxisColumn(),
                       "G80 cancels the canned cycle and moves nothing: put G0 or G1 before the "
                       "coordinates"};
    }
    return CheckValueWords(block, motion);
  }

  // P, Q, L, H, I J K R and @ ^ only where something on the line uses them.
  Failure CheckValueWords(const Block &block, const Slot &motion) const {
    const int nonModal = block.In(Group::NonModal).code;
    const bool arc = motion.code == kG2 || motion.code == kG3;
    const bool cycle = motion.code >= kG73 && motion.code != kG80 && motion.Used();
    const bool dwellCycle = motion.code == kG82 || motion.code == kG89;
    const bool peckCycle = motion.code == kG73 || motion.code == kG83;
    const bool pathTolerance = block.In(Group::PathControl).code == kG64;
    const bool output = block.In(Group::Output).Used();
    struct Use {
      std::size_t letter;
      bool used;
      const char *rule;
    };
    const Use uses[] = {
        {kP, nonModal == kG4 || nonModal == kG10 || dwellCycle || pathTolerance || output,
         "P without G4, G10, G64, G82, G89 or M62 to M65: P gives a dwell's seconds, a "
         "coordinate system, a tolerance or an output"},
        {kQ, peckCycle || pathTolerance, "Q without G64, G73 or G83"},
        {kL, nonModal == kG10 || cycle, "L without G10 or a canned cycle"},
        {kH, block.In(Group::ToolLength).code == kG43, "H without G43: H names the tool length"},
        {kR, arc || cycle || nonModal == kG10,
         "R without G2, G3 or a canned cycle: I, J, K and R belong to arcs"},
        {kI, arc, "I without G2 or G3: I, J, K and R belong to arcs"},
        {kJ, arc, "J without G2 or G3: I, J, K and R belong to arcs"},
        {kK, arc, "K without G2 or G3: I, J, K and R belong to arcs"},
    };
    for (const Use &use : uses) {
      if (block.Has(use.letter) && !use.used) {
        return LineError{block.Of(use.letter).column, use.rule, ErrorKind::valueWordsUnused};
      }
    }
    return CheckPolar(block, motion);
  }

  // @ and ^ stand for X and Y in the XY plane.
  Failure CheckPolar(const Block &block, const Slot &motion) const {
    if (!block.Polar()) {
      return std::nullopt;
    }
    const std::uint32_t column = block.Of(block.Has(kAt) ? kAt : kCaret).column;
    if (block.Has(kX) || block.Has(kY)) {
      return LineError{column, "@ and ^ give X and Y: use either, not both"};
    }
    if (state_.plane != Plane::xy && !block.In(Group::Plane).Used()) {
      return LineError{column, "@ and ^ work in the XY plane: select G17"};
    }
    if (motion.code != kG0 && motion.code != kG1 && motion.code != kG2 && motion.code != kG3) {
      return LineError{column, "@ and ^ go with G0, G1, G2 or G3"};
    }
    return std::nullopt;
  }

  // (MSG,...), (DEBUG,...) and (PRINT,...) go to the operator when the line runs.
  Failure Message(std::string_view line) {
    if (line.find('(') == std::string_view::npos) {
      return std::nullopt;
    }
    std::optional<ngc::Message> message = ngc::FindMessage(line, parameters_);
    if (!message) {
      return std::nullopt;
    }
    const std::size_t first = message->text.find_first_not_of(' ');
    const std::string text = first == std::string::npos ? "" : message->text.substr(first);
    return Add(OperatorPause{false, Line(), text, false}, 1);
  }

  // G93 and G94, then F: per minute, kept in mm/min; under G93 the inverse of the move's time.
  Failure SetFeed(const Block &block) {
    const Slot &feedMode = block.In(Group::FeedMode);
    if (feedMode.Used() && (feedMode.code == kG93) != state_.inverseTime) {
      state_.inverseTime = feedMode.code == kG93;
      state_.feedMmPerMin.reset(); // a feed of one mode means nothing in the other
    }
    const Given &f = block.Of(kF);
    if (!f.given) {
      return std::nullopt;
    }
    if (f.value <= 0) {
      return LineError{f.column, "F must be above 0", ErrorKind::negativeValue};
    }
    // Kept in mm/min: a later G20 or G21 changes the units, not the speed.
    state_.feedMmPerMin = state_.inverseTime ? f.value : f.value * Scale(block);
    return std::nullopt;
  }

  Failure SetSpeedAndTool(const Block &block) {
    if (const Given &s = block.Of(kS); s.given) {
      if (s.value < 0) {
        return LineError{s.column, "S must be 0 or more: it gives the spindle's speed"};
      }
      state_.spindleSpeed = s.value;
    }
    if (const Given &t = block.Of(kT); t.given) {
      const std::optional<int> tool = ngc::WholeNumber(t.value);
      if (!tool || *tool < 0) {
        return LineError{t.column, "T takes a tool's number: a whole number, 0 or more"};
      }
      state_.selectedTool = *tool;
    }
    return std::nullopt;
  }

  // "Tool 3 (6 mm flat end mill)", or "tool 3" when the table does not name it.
  std::string ToolName(int number) const {
    std::string name = "tool " + std::to_string(number);
    const auto found = settings_.tools.find(number);
    if (found != settings_.tools.end() && !found->second.name.empty()) {
      name += " (" + found->second.name + ")";
    }
    return name;
  }

  // M6: the operator changes the tool while the motors hold.
  Failure ChangeTool(const Block &block) {
    const Slot &change = block.In(Group::ToolChange);
    if (!change.Used()) {
      return std::nullopt;
    }
    state_.tool = state_.selectedTool;
    return Add(OperatorPause{false, Line(),
                             "tool change: insert " + ToolName(state_.tool) + "; Enter goes on"},
               change.column);
  }

  // M3/M4/M5, M7/M8/M9 and M62 to M65: the modal state keeps them all; pin 14 switches as the
  // machine maps them.
  Failure SwitchPin14(const Block &block) {
    const Slot &spindle = block.In(Group::Spindle);
    const Slot &coolant = block.In(Group::Coolant);
    const bool spinsUp = spindle.Used() && spindle.code != kM5 && state_.spindle == Spindle::off;
    if (spindle.Used()) {
      state_.spindle = spindle.code == kM3   ? Spindle::clockwise
                       : spindle.code == kM4 ? Spindle::counterClockwise
                                             : Spindle::off;
    }
    if (coolant.Used()) {
      state_.mist = coolant.code == kM7 || (coolant.code == kM8 && state_.mist);
      state_.flood = coolant.code == kM8 || (coolant.code == kM7 && state_.flood);
    }
    if (spindle.Used() && settings_.pin14 == Pin14Use::Spindle) {
      if (Failure failure = Add(Pin14{spindle.code != kM5, Line()}, spindle.column)) {
        return failure;
      }
      // The spindle needs its time to reach speed before the tool may cut.
      if (spinsUp && settings_.spindleDelaySeconds > 0) {
        if (Failure failure = Add(Dwell{settings_.spindleDelaySeconds, Line()}, spindle.column)) {
          return failure;
        }
      }
    }
    if (coolant.Used() && settings_.pin14 == Pin14Use::Coolant) {
      if (Failure failure = Add(Pin14{coolant.code != kM9, Line()}, coolant.column)) {
        return failure;
      }
    }
    return SwitchOutput(block);
  }

  // M62/M64 set, M63/M65 reset output P; the machine's one output, P0, is pin 14.
  Failure SwitchOutput(const Block &block) {
    const Slot &output = block.In(Group::Output);
    if (!output.Used()) {
      return std::nullopt;
    }
    const std::string name = CodeName('M', output.code);
    if (settings_.pin14 == Pin14Use::None) {
      return LineError{output.column, name +
                                          " switches an output, and this machine has none: give "
                                          "pin 14 to the spindle or the coolant in the "
                                          "machine file (pin14), then use " +
                                          name + " P0"};
    }
    const Given &p = block.Of(kP);
    if (!p.given || p.value != 0) {
      return LineError{p.given ? p.column : output.column,
                       name + " needs P0: pin 14 is this machine's only output"};
    }
    const bool on = output.code == kM62 || output.code == kM64;
    return Add(Pin14{on, Line()}, output.column);
  }

  Failure RunDwell(const Block &block) {
    const Given &seconds = block.Of(kP);
    if (!seconds.given) {
      return LineError{block.In(Group::NonModal).column, "G4 needs P, the dwell in seconds",
                       ErrorKind::valueMissing};
    }
    if (seconds.value < 0) {
      return LineError{seconds.column,
                       "P" + DecimalText(seconds.value) + ": a dwell cannot be negative",
                       ErrorKind::negativeValue};
    }
    return Add(gcode::Dwell{seconds.value, Line()}, block.In(Group::NonModal).column);
  }

  void SetModes(const Block &block) {
    if (block.In(Group::Plane).Used()) {
      state_.plane = static_cast<Plane>((block.In(Group::Plane).code - kG17) / 10);
    }
    if (block.In(Group::Units).Used()) {
      state_.inches = block.In(Group::Units).code == kG20;
    }
    if (block.In(Group::Distance).Used()) {
      state_.incremental = block.In(Group::Distance).code == kG91;
    }
    if (block.In(Group::ArcDistance).Used()) {
      state_.arcCentresAbsolute = block.In(Group::ArcDistance).code == kG90_1;
    }
    if (block.In(Group::Retract).Used()) {
      state_.retractToStart = block.In(Group::Retract).code == kG98;
    }
  }

  // The offsets together, after any of them changed.
  void UpdateOffset() { state_.offset = TotalOffset(state_); }

  // G43 H (the table's length; H0, or no table, 0), G43.1 Z (a length given) and G49.
  Failure SetToolLength(const Block &block) {
    const Slot &slot = block.In(Group::ToolLength);
    if (!slot.Used()) {
      return std::nullopt;
    }
    state_.toolLengthOn = slot.code != kG49;
    state_.toolLengthMm = 0;
    if (slot.code == kG43_1) {
      if (!block.Has(kZ)) {
        return LineError{slot.column, "G43.1 needs Z, the tool's length"};
      }
      state_.toolLengthMm = block.Of(kZ).value * Scale();
    } else if (slot.code == kG43) {
      if (Failure failure = TableLength(block, slot)) {
        return failure;
      }
    }
    UpdateOffset();
    return std::nullopt;
  }

  // The length of the tool that G43's H names (the tool in the spindle without H).
  Failure TableLength(const Block &block, const Slot &slot) {
    const Given &h = block.Of(kH);
    const std::optional<int> number = h.given ? ngc::WholeNumber(h.value) : state_.tool;
    if (!number || *number < 0) {
      return LineError{h.column, "H takes a tool's number: a whole number, 0 or more"};
    }
    if (*number == 0 || settings_.tools.empty()) {
      return std::nullopt;
    }
    const auto found = settings_.tools.find(*number);
    if (found == settings_.tools.end()) {
      return LineError{h.given ? h.column : slot.column,
                       "tool " + std::to_string(*number) +
                           " is not in the tool table: add it, or give its length with G43.1 Z"};
    }
    state_.toolLengthMm = found->second.lengthMm;
    return std::nullopt;
  }

  // A persistent parameter as it stands, this block's settings included.
  double Stored(int number) const {
    const auto latest = std::find_if(writes_.rbegin(), writes_.rend(), [number](const auto &write) {
      const int *key = std::get_if<int>(&write.target);
      return key != nullptr && *key == number;
    });
    return latest != writes_.rend() ? latest->value : Numbered(parameters_, number);
  }

  void Store(int number, double value, std::uint32_t column) {
    ngc::Assignment write;
    write.target.emplace<int>(number);
    write.value = value;
    write.column = column;
    writes_.push_back(std::move(write));
  }

  Point StoredPoint(int first) const {
    return {Stored(first), Stored(first + 1), Stored(first + 2)};
  }

  // G54..G59.3: the system's offsets come into force.
  void SelectCoordinateSystem(const Block &block) {
    const Slot &slot = block.In(Group::CoordinateSystem);
    if (!slot.Used()) {
      return;
    }
    const int system = slot.code < 590 ? (slot.code - kG54) / 10 + 1 : 6 + slot.code - 590;
    state_.coordinateSystem = system;
    state_.workOffset = Vec3Of(StoredPoint(SystemParameter(system, kX)));
    Store(kSystemParameter, system, slot.column);
    UpdateOffset();
  }

  // G61, G61.1, and G64 with its tolerances P (how far a corner may be cut) and Q.
  Failure SetPathControl(const Block &block) {
    const Slot &slot = block.In(Group::PathControl);
    if (!slot.Used()) {
      return std::nullopt;
    }
    state_.path = slot.code == kG61     ? PathMode::exactStop
                  : slot.code == kG61_1 ? PathMode::exactPath
                                        : PathMode::blend;
    state_.cornerToleranceMm = 0;
    state_.naiveToleranceMm = 0;
    for (const std::size_t letter : {kP, kQ}) {
      if (block.Has(letter) && block.Of(letter).value < 0) {
        return LineError{block.Of(letter).column,
                         std::string(1, kValueLetters[letter]) + " must be 0 or more"};
      }
    }
    state_.cornerToleranceMm = block.Of(kP).value * Scale();
    state_.naiveToleranceMm =
        block.Has(kQ) ? block.Of(kQ).value * Scale() : state_.cornerToleranceMm;
    return std::nullopt;
  }

  // G10, G28, G30 and their .1, G92 and its .1 to .3.
  Failure RunNonModal(const Block &block) {
    const Slot &slot = block.In(Group::NonModal);
    switch (slot.code) {
    case kG10:
      return SetCoordinateSystem(block, slot);
    case kG28:
      return GoHome(block, slot, kG28Parameter);
    case kG30:
      return GoHome(block, slot, kG30Parameter);
    case kG28_1:
    case kG30_1:
      for (std::size_t axis = kX; axis <= kZ; ++axis) {
        Store((slot.code == kG28_1 ? kG28Parameter : kG30Parameter) + static_cast<int>(axis),
              PointOf(state_.position).at(axis), slot.column);
      }
      return std::nullopt;
    case kG92:
      return SetAxisOffset(block, slot);
    case kG92_1:
    case kG92_2:
    case kG92_3:
      ChangeAxisOffset(slot);
      return std::nullopt;
    default:
      return std::nullopt;
    }
  }

  // G28 or G30: by the point the axis words give to the stored position, only the axes named
  // going there (all of them when none is).
  Failure GoHome(const Block &block, const Slot &slot, int stored) {
    const Point via = Target(block);
    const Point home = StoredPoint(stored);
    Point end = via;
    for (std::size_t axis = kX; axis <= kZ; ++axis) {
      if (block.Has(axis) || !block.AnyAxis()) {
        end.at(axis) = home.at(axis);
      }
    }
    if (Failure failure = Rapid(via, slot.column)) {
      return failure;
    }
    machineCoordinates_ = true;
    return Rapid(end, slot.column);
  }

  // G10 L2 (the offsets given) or L20 (the offsets that give the present point these
  // coordinates) of system P (0 the one in force).
  Failure SetCoordinateSystem(const Block &block, const Slot &slot) {
    const Given &l = block.Of(kL);
    if (!l.given || (l.value != 2 && l.value != 20)) {
      return LineError{l.given ? l.column : slot.column,
                       "G10 needs L2 (offsets) or L20 (offsets from the present point); tool "
                       "tables are set in the tool table file"};
    }
    const Given &p = block.Of(kP);
    const std::optional<int> number = p.given ? ngc::WholeNumber(p.value) : std::nullopt;
    if (!number || *number < 0 || *number > kSystems) {
      return LineError{p.given ? p.column : slot.column,
                       "G10 L" + DecimalText(l.value) +
                           " needs P, the coordinate system: 1 (G54) to 9 (G59.3), 0 the one in "
                           "force"};
    }
    if (block.Has(kR) && block.Of(kR).value != 0) {
      return LineError{block.Of(kR).column,
                       "G10 R rotates a coordinate system, which is not done here: keep R0"};
    }
    const int system = *number == 0 ? state_.coordinateSystem : *number;
    Point offset = StoredPoint(SystemParameter(system, kX));
    for (std::size_t axis = kX; axis <= kZ; ++axis) {
      if (block.Has(axis)) {
        const double value = block.Of(axis).value * Scale();
        offset.at(axis) = l.value == 2 ? value
                                       : PointOf(state_.position).at(axis) -
                                             PointOf(state_.axisOffset).at(axis) -
                                             ToolLengthAlong(axis) - value;
        Store(SystemParameter(system, axis), offset.at(axis), slot.column);
      }
    }
    if (system == state_.coordinateSystem) {
      state_.workOffset = Vec3Of(offset);
      UpdateOffset();
    }
    return std::nullopt;
  }

  double ToolLengthAlong(std::size_t axis) const {
    return axis == kZ && state_.toolLengthOn ? state_.toolLengthMm : 0;
  }

  // G92: the present point gets the coordinates that follow.
  Failure SetAxisOffset(const Block &block, const Slot &slot) {
    if (!block.AnyAxis()) {
      return LineError{slot.column, "G92 needs X, Y or Z: the coordinates the current point gets",
                       ErrorKind::axisWordsMissing};
    }
    Point offset = PointOf(state_.axisOffset);
    for (std::size_t axis = kX; axis <= kZ; ++axis) {
      if (block.Has(axis)) {
        offset.at(axis) = PointOf(state_.position).at(axis) - PointOf(state_.workOffset).at(axis) -
                          ToolLengthAlong(axis) - block.Of(axis).value * Scale();
      }
    }
    SetAxisOffset(offset, slot.column);
    return std::nullopt;
  }

  void SetAxisOffset(const Point &offset, std::uint32_t column) {
    state_.axisOffset = Vec3Of(offset);
    for (std::size_t axis = kX; axis <= kZ; ++axis) {
      Store(kG92Parameter + static_cast<int>(axis), offset.at(axis), column);
    }
    Store(kG92OnParameter, 1, column);
    UpdateOffset();
  }

  // G92.1 clears the offset and its parameters, G92.2 the offset alone, G92.3 brings back
  // the one the parameters keep.
  void ChangeAxisOffset(const Slot &slot) {
    if (slot.code == kG92_3) {
      SetAxisOffset(StoredPoint(kG92Parameter), slot.column);
      return;
    }
    state_.axisOffset = {};
    Store(kG92OnParameter, 0, slot.column);
    if (slot.code == kG92_1) {
      for (std::size_t axis = kX; axis <= kZ; ++axis) {
        Store(kG92Parameter + static_cast<int>(axis), 0, slot.column);
      }
    }
    UpdateOffset();
  }

  // The program's X and Y from @ and ^, or nothing.
  std::variant<std::optional<ngc::PlanePoint>, LineError> PolarPoint(const Block &block) const {
    if (!block.Polar()) {
      return std::optional<ngc::PlanePoint>{};
    }
    const double scale = Scale();
    const ngc::PlanePoint current{(state_.position.x - state_.offset.x) / scale,
                                  (state_.position.y - state_.offset.y) / scale};
    const auto optionalOf = [&block](std::size_t letter) {
      return block.Has(letter) ? std::optional<double>(block.Of(letter).value) : std::nullopt;
    };
    auto point = ngc::PolarTarget(current, optionalOf(kAt), optionalOf(kCaret), state_.incremental);
    if (auto *why = std::get_if<std::string>(&point)) {
      return LineError{block.FirstAxisColumn(), std::move(*why)};
    }
    return std::optional<ngc::PlanePoint>(std::get<ngc::PlanePoint>(point));
  }

  // Where the axis words send the machine, in machine mm: G53's machine coordinates, or the
  // program's with every offset in force; @ and ^ give X and Y absolutely.
  Point Target(const Block &block, const std::optional<ngc::PlanePoint> &polar = {}) const {
    const Point position = PointOf(state_.position);
    const Point offset = PointOf(state_.offset);
    const bool machine = Takes(block, kG53);
    Point target = position;
    for (std::size_t axis = kX; axis <= kZ; ++axis) {
      const bool fromPolar = polar && axis != kZ;
      if (!block.Has(axis) && !fromPolar) {
        continue;
      }
      const double given = fromPolar ? (axis == kX ? polar->x : polar->y) : block.Of(axis).value;
      const double value = given * Scale();
      target.at(axis) = machine                            ? value
                        : state_.incremental && !fromPolar ? position.at(axis) + value
                                                           : value + offset.at(axis);
    }
    return target;
  }

  Failure RunMotion(const Block &block, const Slot &motion) {
    machineCoordinates_ = Takes(block, kG53);
    const MotionMode before = state_.motion;
    state_.motion = MotionModeOf(motion.code);
    if (Takes(block, kG53) && ((motion.code != kG0 && motion.code != kG1) || state_.incremental)) {
      return LineError{block.In(Group::NonModal).column,
                       "G53 moves in machine coordinates with G0 or G1, under G90"};
    }
    if (motion.code == kG80) {
      return std::nullopt;
    }
    auto polar = PolarPoint(block);
    if (auto *error = std::get_if<LineError>(&polar)) {
      return std::move(*error);
    }
    const auto &polarXY = std::get<std::optional<ngc::PlanePoint>>(polar);
    if (motion.code == kG0) {
      return Rapid(Target(block, polarXY), motion.column);
    }
    if (!state_.feedMmPerMin) {
      return LineError{motion.column,
                       CodeName('G', motion.code) +
                           " needs a feed: give F (per minute) on this line or "
                           "before",
                       ErrorKind::feedMissing};
    }
    if (state_.inverseTime && !block.Has(kF)) {
      return LineError{motion.column,
                       CodeName('G', motion.code) +
                           " under G93 needs F on its own line: the inverse of "
                           "the move's time in minutes",
                       ErrorKind::feedMissing};
    }
    if (motion.code == kG1) {
      const Point end = Target(block, polarXY);
      return Feed(end, FeedFor(Distance(end)), motion.column);
    }
    if (motion.code == kG2 || motion.code == kG3) {
      return Arc(block, motion, polarXY);
    }
    return Cycle(block, motion, before);
  }

  double Distance(const Point &end) const {
    const Point start = PointOf(state_.position);
    return std::hypot(end[0] - start[0], end[1] - start[1], end[2] - start[2]);
  }

  // The feed of a move `length` mm long: F, or under G93 what ends it in 1/F minutes.
  double FeedFor(double lengthMm) const {
    return state_.inverseTime ? lengthMm * *state_.feedMmPerMin : *state_.feedMmPerMin;
  }

  Failure Rapid(const Point &end, std::uint32_t column) {
    return Go(end, settings_.rapidMmPerMin, true, column);
  }

  Failure Feed(const Point &end, double feedMmPerMin, std::uint32_t column) {
    return Go(end, feedMmPerMin, false, column);
  }

  // A straight move; none when it would not move.
  Failure Go(const Point &end, double feedMmPerMin, bool rapid, std::uint32_t column) {
    if (end == PointOf(state_.position)) {
      return std::nullopt;
    }
    if (!(feedMmPerMin > 0) || !std::isfinite(feedMmPerMin)) {
      return LineError{column, "the feed works out at no speed: check F"};
    }
    state_.position = Vec3Of(end);
    gcode::Move move{state_.position, feedMmPerMin, rapid, Line(), state_.path != PathMode::blend};
    move.cornerToleranceMm = state_.cornerToleranceMm;
    move.naiveToleranceMm = state_.naiveToleranceMm;
    move.machineCoordinates = machineCoordinates_;
    return Add(move, column);
  }

  Failure Add(const Op &op, std::uint32_t column) {
    if (Failure failure = Room(1, column)) {
      return failure;
    }
    ops_.push_back(op);
    ++state_.ops;
    return std::nullopt;
  }

  // Whether `count` more ops fit in the program's bound and the line's (false for a count that
  // is no number).
  Failure Room(double count, std::uint32_t column) const {
    const double left =
        state_.ops < settings_.maxOps ? static_cast<double>(settings_.maxOps - state_.ops) : 0.0;
    if (!(count <= left)) {
      return LineError{column, "the program needs more than " + std::to_string(settings_.maxOps) +
                                   " moves: raise arc_tolerance_mm or split the program"};
    }
    if (!(count <= static_cast<double>(kMaxLineOps - (ops_.size() - lineStart_)))) {
      return LineError{column, "the line needs more than " + std::to_string(kMaxLineOps) +
                                   " moves: raise arc_tolerance_mm, peck deeper (Q) or split "
                                   "the line"};
    }
    return std::nullopt;
  }

  const PlaneAxes &PlaneInForce() const {
    return kPlanes.at(static_cast<std::size_t>(state_.plane));
  }

  Failure Arc(const Block &block, const Slot &motion, const std::optional<ngc::PlanePoint> &polar) {
    const PlaneAxes &plane = PlaneInForce();
    const Given &across = block.Of(CentreLetter(plane.w));
    if (across.given && across.value != 0) {
      return LineError{across.column,
                       std::string(1, kValueLetters[CentreLetter(plane.w)]) +
                           " is not a centre word in " + plane.name + ": use " + plane.centreWords,
                       ErrorKind::valueWordsUnused};
    }
    const bool centreGiven = block.Has(CentreLetter(plane.u)) || block.Has(CentreLetter(plane.v));
    const Given &radius = block.Of(kR);
    if (radius.given && centreGiven) {
      return LineError{radius.column,
                       std::string("R with ") + plane.centreWords +
                           ": give the centre or the radius, not both",
                       ErrorKind::arcRadius};
    }
    if (!radius.given && !centreGiven) {
      return LineError{motion.column,
                       CodeName('G', motion.code) + " needs the centre (" + plane.centreWords +
                           ") or the radius (R) in " + plane.name,
                       ErrorKind::arcCentreMissing};
    }
    const Point end = Target(block, polar);
    ArcGeometry geometry{};
    Failure failure = radius.given ? RadiusCentre(block, end, motion.code == kG2, geometry)
                                   : CentreFromOffsets(block, end, motion.column, geometry);
    if (failure) {
      return failure;
    }
    return Chords(end, geometry, motion.code == kG2, motion.column);
  }

  // The centre along plane axis `axis` that I, J or K give: from the start point under G91.1,
  // in program coordinates under G90.1.
  double CentreAlong(const Block &block, std::size_t axis) const {
    const double given = block.Of(CentreLetter(axis)).value * Scale();
    if (state_.arcCentresAbsolute) {
      return given + PointOf(state_.offset).at(axis);
    }
    return PointOf(state_.position).at(axis) + given;
  }

  // Centre format: I J K; both radii must agree as LinuxCNC demands.
  Failure CentreFromOffsets(const Block &block, const Point &end, std::uint32_t column,
                            ArcGeometry &geometry) const {
    const PlaneAxes &plane = PlaneInForce();
    const Point position = PointOf(state_.position);
    geometry.centreU = CentreAlong(block, plane.u);
    geometry.centreV = CentreAlong(block, plane.v);
    geometry.startRadius = std::hypot(position.at(plane.u) - geometry.centreU,
                                      position.at(plane.v) - geometry.centreV);
    geometry.endRadius =
        std::hypot(end.at(plane.u) - geometry.centreU, end.at(plane.v) - geometry.centreV);
    if (geometry.startRadius < kSamePointMm) {
      return LineError{column,
                       std::string("the centre (") + plane.centreWords +
                           ") is the start point: the arc has no radius",
                       ErrorKind::arcTarget};
    }
    const double largest = (state_.inches ? 0.05 : 0.5) * Scale();
    const double smallest = (state_.inches ? 0.0005 : 0.005) * Scale();
    const double allowed = std::min(largest, std::max(smallest, 0.001 * geometry.startRadius));
    const double difference = std::abs(geometry.endRadius - geometry.startRadius);
    if (difference > allowed) {
      return LineError{column,
                       "the end point is " + DecimalText(difference / Scale()) +
                           " off the arc: radius " + DecimalText(geometry.startRadius / Scale()) +
                           " at the start, " + DecimalText(geometry.endRadius / Scale()) +
                           " at the end, at most " + DecimalText(allowed / Scale()) +
                           " apart; check the end point and " + plane.centreWords,
                       ErrorKind::arcTarget};
    }
    return std::nullopt;
  }

  // Radius format: the centre on the side of the chord that G2/G3 and R's sign choose (a
  // negative R takes the arc over half a turn). A radius short of half the chord by no more
  // than a rounding puts the centre half way.
  Failure RadiusCentre(const Block &block, const Point &end, bool clockwise,
                       ArcGeometry &geometry) const {
    const PlaneAxes &plane = PlaneInForce();
    const Point position = PointOf(state_.position);
    const Given &r = block.Of(kR);
    const double du = end.at(plane.u) - position.at(plane.u);
    const double dv = end.at(plane.v) - position.at(plane.v);
    const double chord = std::hypot(du, dv);
    const double radius = std::abs(r.value) * Scale();
    if (chord < kSamePointMm) {
      return LineError{r.column,
                       std::string("R cannot make a full circle: give the centre with ") +
                           plane.centreWords,
                       ErrorKind::arcRadius};
    }
    const double half = chord / 2;
    if (half - radius > kRadiusToleranceMm) {
      return LineError{r.column,
                       "R" + DecimalText(r.value) + " is too small: start and end are " +
                           DecimalText(chord / Scale()) + " apart, so R must be at least " +
                           DecimalText(half / Scale()),
                       ErrorKind::arcRadius};
    }
    const double toCentre = std::sqrt(std::max(0.0, radius * radius - half * half));
    const double side = clockwise != (r.value < 0) ? -1 : 1;
    geometry.centreU = position.at(plane.u) + du / 2 - side * toCentre * dv / chord;
    geometry.centreV = position.at(plane.v) + dv / 2 + side * toCentre * du / chord;
    geometry.startRadius = std::hypot(position.at(plane.u) - geometry.centreU,
                                      position.at(plane.v) - geometry.centreV);
    geometry.endRadius =
        std::hypot(end.at(plane.u) - geometry.centreU, end.at(plane.v) - geometry.centreV);
    return std::nullopt;
  }

  // The arc from here to `end` as chords (see the picture above).
  Failure Chords(const Point &end, const ArcGeometry &geometry, bool clockwise,
                 std::uint32_t column) {
    const PlaneAxes &plane = PlaneInForce();
    const Point start = PointOf(state_.position);
    const double startAngle =
        std::atan2(start.at(plane.v) - geometry.centreV, start.at(plane.u) - geometry.centreU);
    const double endAngle =
        std::atan2(end.at(plane.v) - geometry.centreV, end.at(plane.u) - geometry.centreU);
    const bool fullCircle = std::hypot(end.at(plane.u) - start.at(plane.u),
                                       end.at(plane.v) - start.at(plane.v)) < kSamePointMm;
    constexpr double kTurn = 2 * std::numbers::pi;
    double sweep = fullCircle ? 0 : endAngle - startAngle;
    if (clockwise && sweep >= 0) {
      sweep -= kTurn;
    } else if (!clockwise && sweep <= 0) {
      sweep += kTurn;
    }
    const double meanRadius = (geometry.startRadius + geometry.endRadius) / 2;
    const double feed =
        FeedFor(std::hypot(sweep * meanRadius, end.at(plane.w) - start.at(plane.w)));
    const double count = ChordCount(sweep, std::max(geometry.startRadius, geometry.endRadius),
                                    settings_.arcToleranceMm);
    if (Failure failure = Room(count, column)) {
      return failure;
    }
    const auto chords = static_cast<std::size_t>(count);
    for (std::size_t i = 1; i < chords; ++i) {
      const double share = static_cast<double>(i) / static_cast<double>(chords);
      const double angle = startAngle + sweep * share;
      const double radius =
          geometry.startRadius + (geometry.endRadius - geometry.startRadius) * share;
      Point point{};
      point.at(plane.u) = geometry.centreU + radius * std::cos(angle);
      point.at(plane.v) = geometry.centreV + radius * std::sin(angle);
      point.at(plane.w) = start.at(plane.w) + (end.at(plane.w) - start.at(plane.w)) * share;
      if (Failure failure = Feed(point, feed, column)) {
        return failure;
      }
    }
    return Feed(end, feed, column);
  }

  // ---- Canned cycles, along Z in the XY plane, as LinuxCNC runs them.

  // A cycle's words: R, Z, P, Q given on the line, else kept from the cycle before (a cycle
  // that starts needs them).
  struct CycleWords {
    double r;
    double z;
    double p;
    double q;
    int repeats;
  };

  std::variant<CycleWords, LineError> ReadCycleWords(const Block &block, const Slot &motion,
                                                     bool starting) const {
    const std::string name = CodeName('G', motion.code);
    const double startZ = state_.position.z;
    CycleWords words{state_.cycleR, state_.cycleZ, state_.cycleP, state_.cycleQ, 1};
    struct Need {
      std::size_t letter;
      bool needed;
      const char *what;
    };
    const Need needs[] = {
        {kR, true, " needs R, the Z it starts and retracts at"},
        {kZ, true, " needs Z, the bottom of the hole"},
        {kP, motion.code == kG82 || motion.code == kG89,
         " needs P, the dwell at the bottom in "
         "seconds"},
        {kQ, motion.code == kG73 || motion.code == kG83, " needs Q, the depth of each peck"},
    };
    for (const Need &need : needs) {
      if (need.needed && starting && !block.Has(need.letter)) {
        return LineError{motion.column, name + need.what};
      }
    }
    if (block.Has(kR)) {
      const double r = block.Of(kR).value * Scale();
      words.r = state_.incremental ? startZ + r : r + state_.offset.z;
    }
    if (block.Has(kZ)) {
      const double z = block.Of(kZ).value * Scale();
      words.z = state_.incremental ? words.r + z : z + state_.offset.z;
    }
    words.p = block.Has(kP) ? block.Of(kP).value : words.p;
    words.q = block.Has(kQ) ? block.Of(kQ).value * Scale() : words.q;
    return CheckCycleWords(block, motion, words);
  }

  std::variant<CycleWords, LineError> CheckCycleWords(const Block &block, const Slot &motion,
                                                      CycleWords words) const {
    if (words.z > words.r) {
      return LineError{motion.column, "the hole's bottom Z lies above R: R is where " +
                                          CodeName('G', motion.code) + " starts, above the hole"};
    }
    if (words.p < 0) {
      return LineError{block.Of(kP).column, "P must be 0 or more: the dwell in seconds"};
    }
    if ((motion.code == kG73 || motion.code == kG83) && !(words.q > 0)) {
      return LineError{block.Of(kQ).column, "Q must be above 0: the depth of each peck"};
    }
    if (block.Has(kL)) {
      const std::optional<int> repeats = ngc::WholeNumber(block.Of(kL).value);
      if (!repeats || *repeats < 1) {
        return LineError{block.Of(kL).column, "L gives the repeats: a whole number, 1 or more"};
      }
      words.repeats = *repeats;
    }
    return words;
  }

  Failure Cycle(const Block &block, const Slot &motion, MotionMode before) {
    if (state_.plane != Plane::xy) {
      return LineError{motion.column, "canned cycles drill along Z here: select G17 first"};
    }
    if (state_.inverseTime) {
      return LineError{motion.column, "canned cycles take a feed per minute: select G94"};
    }
    if (!IsCycle(before)) {
      state_.cycleStartZ = state_.position.z;
    }
    auto read = ReadCycleWords(block, motion, before != state_.motion);
    if (auto *error = std::get_if<LineError>(&read)) {
      return std::move(*error);
    }
    const CycleWords words = std::get<CycleWords>(read);
    state_.cycleR = words.r;
    state_.cycleZ = words.z;
    state_.cycleP = words.p;
    state_.cycleQ = words.q;
    Block hole = block; // X and Y only: Z is the cycle's
    hole.values.at(kZ).given = false;
    // Counted before any is made: a peck of almost nothing would make millions.
    if (Failure failure = Room(words.repeats * HoleOps(words, motion), motion.column)) {
      return failure;
    }
    for (int repeat = 0; repeat < words.repeats; ++repeat) {
      if (Failure failure = Hole(Target(hole), words, motion)) {
        return failure;
      }
    }
    return std::nullopt;
  }

  // The ops one hole makes at the most: three rapids to R, each peck's (a feed and one or two
  // rapids), the feed to the bottom, a dwell there or a feed back up, and the rapid out.
  static double HoleOps(const CycleWords &words, const Slot &motion) {
    const bool pecks = motion.code == kG73 || motion.code == kG83;
    const double perPeck = motion.code == kG83 ? 3 : 2;
    return 3 + (pecks ? (std::floor((words.r - words.z) / words.q) + 1) * perPeck : 0) + 3;
  }

  // One hole at `above`'s X and Y: up to the clear plane, over, down to R, the cycle's own
  // moves, and back up.
  Failure Hole(const Point &above, const CycleWords &words, const Slot &motion) {
    const double clear = state_.retractToStart ? std::max(state_.cycleStartZ, words.r) : words.r;
    const double top = std::max({state_.position.z, clear, words.r});
    const Point here = PointOf(state_.position);
    const std::uint32_t column = motion.column;
    const Point moves[] = {
        {here[0], here[1], top}, {above[0], above[1], top}, {above[0], above[1], words.r}};
    for (const Point &point : moves) {
      if (Failure failure = Rapid(point, column)) {
        return failure;
      }
    }
    if (Failure failure = Drill(words, motion)) {
      return failure;
    }
    if (motion.code == kG85 || motion.code == kG89) {
      if (Failure failure = FeedToZ(words.r, column)) {
        return failure;
      }
    }
    return RapidToZ(clear, column);
  }

  Failure FeedToZ(double z, std::uint32_t column) {
    Point point = PointOf(state_.position);
    point[kZ] = z;
    return Feed(point, *state_.feedMmPerMin, column);
  }

  Failure RapidToZ(double z, std::uint32_t column) {
    Point point = PointOf(state_.position);
    point[kZ] = z;
    return Rapid(point, column);
  }

  // From R to the bottom: in one feed, or in pecks that back off (G73) or leave the hole (G83);
  // a dwell there for G82 and G89.
  Failure Drill(const CycleWords &words, const Slot &motion) {
    const std::uint32_t column = motion.column;
    const bool pecks = motion.code == kG73 || motion.code == kG83;
    for (double depth = words.r; pecks && depth - words.q > words.z;) {
      depth -= words.q;
      Failure failure = FeedToZ(depth, column);
      if (!failure && motion.code == kG83) {
        failure = RapidToZ(words.r, column);
      }
      if (!failure) {
        failure = RapidToZ(depth + kPeckClearanceMm, column);
      }
      if (failure) {
        return failure;
      }
    }
    if (Failure failure = FeedToZ(words.z, column)) {
      return failure;
    }
    if (motion.code == kG82 || motion.code == kG89) {
      return Add(gcode::Dwell{words.p, Line()}, column);
    }
    return std::nullopt;
  }

  // M0 and M1 pause; M2 and M30 end the program and switch pin 14 off as M5 or M9 would.
  Failure Stop(const Block &block) {
    const Slot &stop = block.In(Group::Stop);
    if (stop.code == kM0 || stop.code == kM1) {
      return Add(OperatorPause{stop.code == kM1, Line()}, stop.column);
    }
    if (stop.code == kM2 || stop.code == kM30) {
      state_.ended = true;
      if (settings_.pin14 != Pin14Use::None) {
        return Add(Pin14{false, Line()}, stop.column);
      }
    }
    return std::nullopt;
  }

  const GcodeSettings &settings_;
  ModalState &state_;
  const ngc::Parameters &parameters_;
  std::vector<ngc::Assignment> &writes_;
  std::vector<Op> &ops_;
  std::size_t lineStart_;           // the ops before this line's
  bool machineCoordinates_ = false; // the moves made now go to machine coordinates
};

// The parameters a fresh interpreter starts with: G28 and G30 at the home position, G54 in
// force.
ngc::Parameters FreshParameters(const GcodeSettings &settings) {
  ngc::Parameters parameters;
  const Point home = PointOf(settings.home);
  for (std::size_t axis = kX; axis <= kZ; ++axis) {
    parameters.Set(kG28Parameter + static_cast<int>(axis), home.at(axis));
    parameters.Set(kG30Parameter + static_cast<int>(axis), home.at(axis));
  }
  parameters.Set(kSystemParameter, 1);
  return parameters;
}

} // namespace

std::string MotionCodeName(MotionMode mode) {
  return mode == MotionMode::none ? std::string() : CodeName('G', MotionCode(mode));
}

std::uint32_t LineOf(const Op &op) {
  return std::visit([](const auto &one) { return one.line; }, op);
}

Interpreter::Interpreter(const GcodeSettings &settings)
    : settings_(settings), parameters_(FreshParameters(settings)) {
  state_.position = settings.start;
}

std::optional<GcodeError> Interpreter::Execute(std::string_view text, std::vector<Op> &ops) {
  return Committed(Read(text, ops));
}

std::optional<GcodeError> Interpreter::Execute(std::string_view text, std::vector<Op> &ops,
                                               std::uint32_t line) {
  return Committed(Read(text, ops, line));
}

std::variant<PendingBlock, GcodeError> Interpreter::Read(std::string_view text,
                                                         std::vector<Op> &ops) const {
  if (state_.lines == std::numeric_limits<std::uint32_t>::max()) {
    return GcodeError{state_.lines, 1, "the program has too many lines"};
  }
  return Read(text, ops, state_.lines + 1);
}

std::variant<PendingBlock, GcodeError>
Interpreter::Read(std::string_view text, std::vector<Op> &ops, std::uint32_t line) const {
  if (text.size() > kMaxLineLength) {
    return LineTooLong(line);
  }
  if (ngc::IsOWordLine(text)) {
    const std::size_t o = text.find_first_of("oO");
    return GcodeError{line, ColumnAt(o),
                      "o-words (subroutines, loops, conditions) need the whole program: run it "
                      "as kdx620ctl job FILE, not block by block"};
  }
  PendingBlock pending{state_, {}};
  pending.state.lines = line;
  Block block;
  Failure failure = ReadBlock(text, parameters_, block);
  const std::size_t before = ops.size();
  pending.settings = block.assignments;
  if (!failure) {
    failure =
        BlockRunner(settings_, pending.state, parameters_, pending.settings, ops).Run(block, text);
  }
  if (!failure) {
    failure = ngc::Refused(pending.settings, parameters_);
  }
  if (failure) {
    ops.resize(before);
    return GcodeError{line, failure->column, std::move(failure->message), failure->kind};
  }
  return pending;
}

void Interpreter::Commit(PendingBlock block) {
  ngc::Apply(block.settings, parameters_); // checked when read: none is refused
  state_ = block.state;
  ProvidePosition();
}

std::optional<GcodeError> Interpreter::Committed(std::variant<PendingBlock, GcodeError> read) {
  if (auto *error = std::get_if<GcodeError>(&read)) {
    return std::move(*error);
  }
  Commit(std::get<PendingBlock>(std::move(read)));
  return std::nullopt;
}

void Interpreter::ProvidePosition() {
  const double units = state_.inches ? kMmPerInch : 1;
  const Point position = PointOf(state_.position);
  const Point offset = PointOf(state_.offset);
  for (std::size_t axis = kX; axis <= kZ; ++axis) {
    parameters_.Provide(kPositionParameter + static_cast<int>(axis),
                        (position.at(axis) - offset.at(axis)) / units);
  }
  parameters_.Provide(kToolParameter, state_.tool);
  parameters_.Provide(kToolLengthParameter, state_.toolLengthOn ? state_.toolLengthMm / units : 0);
}

void Interpreter::Restart() {
  ModalState fresh;
  fresh.position = state_.position;
  fresh.axisOffset = state_.axisOffset;
  fresh.tool = state_.tool;
  fresh.selectedTool = state_.tool;
  fresh.toolLengthOn = state_.toolLengthOn;
  fresh.toolLengthMm = state_.toolLengthMm;
  // As LinuxCNC's M2: G54 comes back into force, the G92 offset and the tool length stay.
  fresh.workOffset = SystemOffset(parameters_, 1);
  parameters_.Set(kSystemParameter, 1);
  state_ = fresh;
  state_.offset = TotalOffset(state_);
  ProvidePosition();
}

void Interpreter::TakeOffsets(const Interpreter &other) {
  parameters_ = other.parameters_;
  parameters_.Set(kSystemParameter, state_.coordinateSystem);
  state_.workOffset = SystemOffset(parameters_, state_.coordinateSystem);
  state_.axisOffset = other.state_.axisOffset;
  state_.tool = other.state_.tool;
  state_.toolLengthOn = other.state_.toolLengthOn;
  state_.toolLengthMm = other.state_.toolLengthMm;
  state_.position = other.state_.position;
  state_.offset = TotalOffset(state_);
  ProvidePosition();
}

GcodeKept Interpreter::Kept() const {
  const ngc::Parameters fresh = FreshParameters(settings_);
  GcodeKept kept;
  for (const auto &[number, value] : parameters_.Persistent()) {
    if (Numbered(fresh, number) != value) {
      kept.parameters.emplace_back(number, value);
    }
  }
  kept.tool = state_.tool;
  kept.toolLengthOn = state_.toolLengthOn;
  kept.toolLengthMm = state_.toolLengthMm;
  return kept;
}

StoredOffsets Interpreter::Stored() const {
  const auto point = [this](int first) {
    return Vec3Of({Numbered(parameters_, first), Numbered(parameters_, first + 1),
                   Numbered(parameters_, first + 2)});
  };
  StoredOffsets stored;
  for (int system = 1; system <= kSystems; ++system) {
    stored.systems.at(static_cast<std::size_t>(system - 1)) = SystemOffset(parameters_, system);
  }
  stored.g28 = point(kG28Parameter);
  stored.g30 = point(kG30Parameter);
  stored.g92 = state_.axisOffset;
  stored.toolLengthMm = state_.toolLengthOn ? state_.toolLengthMm : 0;
  return stored;
}

bool Interpreter::Restore(const GcodeKept &kept) {
  ngc::Parameters parameters = FreshParameters(settings_);
  if (parameters.RestorePersistent(kept.parameters) || kept.tool < 0 ||
      !std::isfinite(kept.toolLengthMm)) {
    return false;
  }
  const std::optional<int> system = ngc::WholeNumber(Numbered(parameters, kSystemParameter));
  if (!system || *system < 1 || *system > kSystems) {
    return false;
  }
  parameters_ = std::move(parameters);
  ModalState fresh;
  fresh.position = state_.position;
  fresh.tool = kept.tool;
  fresh.selectedTool = kept.tool;
  fresh.toolLengthOn = kept.toolLengthOn;
  fresh.toolLengthMm = kept.toolLengthOn ? kept.toolLengthMm : 0;
  if (Numbered(parameters_, kG92OnParameter) != 0) {
    fresh.axisOffset =
        Vec3Of({Numbered(parameters_, kG92Parameter), Numbered(parameters_, kG92Parameter + 1),
                Numbered(parameters_, kG92Parameter + 2)});
  }
  state_ = fresh;
  std::vector<Op> none;
  Execute(CoordinateSystemName(*system), none, 0); // brings the system's offsets into force
  state_.lines = 0;
  return true;
}

ModalState KeptModalState(const GcodeKept &kept) {
  Interpreter interpreter{GcodeSettings{}};
  interpreter.Restore(kept);
  return interpreter.State();
}

std::string CoordinateSystemName(int system) {
  return system <= 6 ? "G" + std::to_string(53 + system) : "G59." + std::to_string(system - 6);
}

std::optional<ProbingBlock> FindProbing(std::string_view block) {
  // Blanks may stand between a word's letter and its digits; "G038.2" is G38.2 too.
  static const std::regex kProbing(R"([gG]\s*0*38\s*\.\s*([2-5])(?![0-9]))");
  std::string code; // the block with its comments blanked out
  int depth = 0;
  for (const char c : block) {
    if (c == ';' && depth == 0) {
      break;
    }
    depth += c == '(' ? 1 : c == ')' && depth > 0 ? -1 : 0;
    code.push_back(depth > 0 || c == ')' ? ' ' : c);
  }
  std::smatch found;
  if (!std::regex_search(code, found, kProbing)) {
    return std::nullopt;
  }
  const int kind = found[1].str().front() - '0';
  ProbingBlock probing;
  probing.asFeed = found.prefix().str() + "G1" + found.suffix().str();
  probing.towardTouch = kind <= 3;
  probing.failWithoutTouch = kind == 2 || kind == 4;
  return probing;
}

bool ReadLine(std::istream &input, std::string &line) {
  line.clear();
  std::istream::sentry ready(input, true);
  if (!ready) {
    return false;
  }
  std::streambuf &buffer = *input.rdbuf();
  for (;;) {
    const int c = buffer.sbumpc();
    if (c == std::char_traits<char>::eof()) {
      input.setstate(line.empty() ? std::ios::eofbit | std::ios::failbit : std::ios::eofbit);
      return !line.empty();
    }
    if (c == '\n') {
      return true;
    }
    if (line.size() <= kMaxLineLength) {
      line.push_back(static_cast<char>(c));
    }
  }
}

bool NextLine(std::string_view &text, std::string_view &line) {
  if (text.empty()) {
    return false;
  }
  const std::size_t end = std::min(text.find('\n'), text.size());
  line = text.substr(0, std::min(end, kMaxLineLength + 1));
  text.remove_prefix(std::min(end + 1, text.size()));
  return true;
}

} // namespace gcode
