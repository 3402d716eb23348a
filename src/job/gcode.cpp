// gcode.cpp - reads a G-code program line by line into words, checks each line as a whole, and
// interprets it into machine-coordinate moves; arcs are cut into chords within a tolerance.
#include "job/gcode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <istream>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace job {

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

using Point = std::array<double, 3>; // x, y, z

Point PointOf(const Vec3 &vector) {
  return {vector.x, vector.y, vector.z};
}

Vec3 Vec3Of(const Point &point) {
  return {point[0], point[1], point[2]};
}

constexpr double kMmPerInch = 25.4;
// Closer than this (mm), two points are one: far below any step, far above rounding.
constexpr double kSamePointMm = 1e-6;
// Numbers stay below this, so that everything computed from them stays finite.
constexpr double kNumberLimit = 1e9;

struct LineError {
  std::uint32_t column;
  std::string message;
};
using Failure = std::optional<LineError>;

std::uint32_t ColumnAt(std::size_t index) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(index + 1, std::numeric_limits<std::uint32_t>::max()));
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsLetter(char c) {
  return Upper(c) >= 'A' && Upper(c) <= 'Z';
}

// ---- Words: a letter and its number, with blanks allowed anywhere in between.

struct Word {
  char letter; // upper case
  double value;
  std::uint32_t column;
  std::uint32_t end = 0; // the column just after its number
};

// `text` for a message, shortened when long.
std::string Quoted(const std::string &text) {
  constexpr std::size_t kShown = 24;
  return '"' + (text.size() > kShown ? text.substr(0, kShown) + "..." : text) + '"';
}

// Reads the number after the letter at `letterAt`, moving `at` past it.
Failure ReadNumber(std::string_view line, std::size_t &at, std::size_t letterAt, double &value) {
  const char letter = Upper(line[letterAt]);
  std::string number;
  bool digits = false;
  int points = 0;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    const bool sign = (c == '+' || c == '-') && number.empty();
    if (IsDigit(c) || c == '.' || sign) {
      number += c;
      digits = digits || IsDigit(c);
      points += c == '.' ? 1 : 0;
    } else if (!IsBlank(c)) {
      break;
    }
  }
  const std::uint32_t column = ColumnAt(letterAt);
  if (number.empty()) {
    return LineError{column, std::string(1, letter) + " has no number"};
  }
  if (!digits || points > 1) {
    return LineError{column, "malformed number " + Quoted(number) + " after " + letter};
  }
  const std::size_t skip = number.front() == '+' ? 1 : 0;
  const auto [end, error] =
      std::from_chars(number.data() + skip, number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() ||
      std::abs(value) >= kNumberLimit) {
    return LineError{column, "number " + Quoted(number) + " after " + letter +
                                 " is too large: keep it below 1000000000"};
  }
  return std::nullopt;
}

LineError UnexpectedCharacter(char c, std::size_t at) {
  switch (c) {
  case '#':
    return {ColumnAt(at), "parameters (#) are not supported"};
  case '[':
    return {ColumnAt(at), "expressions ([ ]) are not supported"};
  case '/':
    return {ColumnAt(at), "block delete (/) is not supported"};
  case ')':
    return {ColumnAt(at), "')' without '('"};
  default:
    break;
  }
  const auto byte = static_cast<unsigned char>(c);
  char text[40];
  if (byte > 32 && byte < 127) {
    std::snprintf(text, sizeof text, "unexpected character '%c'", c);
  } else {
    std::snprintf(text, sizeof text, "unexpected byte 0x%02X", static_cast<unsigned>(byte));
  }
  return {ColumnAt(at), text};
}

// Calls `take` with each word of `line` in order, skipping blanks, comments ("(...)" and
// after ';') and '%' lines; stops at the first failure, of the line or of `take`.
template <typename Take> Failure ForEachWord(std::string_view line, Take take) {
  const std::size_t first = line.find_first_not_of(" \t\r\f\v");
  if (first != std::string_view::npos && line[first] == '%') {
    return std::nullopt;
  }
  std::size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (IsBlank(c)) {
      ++at;
    } else if (c == ';') {
      break;
    } else if (c == '(') {
      const std::size_t close = line.find(')', at);
      if (close == std::string_view::npos) {
        return LineError{ColumnAt(at), "comment not closed: add ')'"};
      }
      at = close + 1;
    } else if (IsLetter(c)) {
      const std::size_t letterAt = at++;
      Word word{Upper(c), 0, ColumnAt(letterAt)};
      if (Failure failure = ReadNumber(line, at, letterAt, word.value)) {
        return failure;
      }
      std::size_t end = at; // the blanks a number may hold are not its end
      while (IsBlank(line[end - 1])) {
        --end;
      }
      word.end = ColumnAt(end);
      if (Failure failure = take(word)) {
        return failure;
      }
    } else {
      return UnexpectedCharacter(c, at);
    }
  }
  return std::nullopt;
}

// ---- Codes and their modal groups.

enum class Group {
  Motion,
  Plane,
  Distance,
  Units,
  PathControl,
  NonModal,
  Stop,
  Spindle,
  Coolant,
  Count
};

// Ten times the code's number, so that G92.1 is 921.
constexpr int kG0 = 0, kG1 = 10, kG2 = 20, kG3 = 30, kG4 = 40, kG17 = 170, kG18 = 180, kG19 = 190,
              kG20 = 200, kG21 = 210, kG28 = 280, kG61 = 610, kG64 = 640, kG90 = 900, kG91 = 910,
              kG92 = 920, kG92_1 = 921;
constexpr int kM0 = 0, kM1 = 10, kM2 = 20, kM3 = 30, kM4 = 40, kM5 = 50, kM7 = 70, kM8 = 80,
              kM9 = 90, kM30 = 300;

struct Code {
  char letter;
  int number;
  Group group;
};

constexpr Code kCodes[] = {{'G', kG0, Group::Motion},       {'G', kG1, Group::Motion},
                           {'G', kG2, Group::Motion},       {'G', kG3, Group::Motion},
                           {'G', kG4, Group::NonModal},     {'G', kG17, Group::Plane},
                           {'G', kG18, Group::Plane},       {'G', kG19, Group::Plane},
                           {'G', kG20, Group::Units},       {'G', kG21, Group::Units},
                           {'G', kG28, Group::NonModal},    {'G', kG61, Group::PathControl},
                           {'G', kG64, Group::PathControl}, {'G', kG90, Group::Distance},
                           {'G', kG91, Group::Distance},    {'G', kG92, Group::NonModal},
                           {'G', kG92_1, Group::NonModal},  {'M', kM0, Group::Stop},
                           {'M', kM1, Group::Stop},         {'M', kM2, Group::Stop},
                           {'M', kM30, Group::Stop},        {'M', kM3, Group::Spindle},
                           {'M', kM4, Group::Spindle},      {'M', kM5, Group::Spindle},
                           {'M', kM7, Group::Coolant},      {'M', kM8, Group::Coolant},
                           {'M', kM9, Group::Coolant}};

// What two codes of one group on a line are told.
constexpr std::array<std::string_view, static_cast<std::size_t>(Group::Count)> kGroupRules = {
    "both are motion modes; keep one",
    "both select a plane; keep one",
    "both set the distance mode; keep one",
    "both set the units; keep one",
    "G61 (exact stop) and G64 (continuous path) exclude each other; keep one",
    "a line takes only one of G4, G28, G92 and G92.1",
    "a line takes only one of M0, M1, M2 and M30",
    "both switch the spindle; keep one",
    "both switch the coolant; keep one"};

std::string CodeName(char letter, int number) {
  std::string name = letter + std::to_string(number / 10);
  if (number % 10 != 0) {
    name += '.' + std::to_string(number % 10);
  }
  return name;
}

// The codes of one letter that the table holds, in its order: "G0 G1 G2 ...".
std::string SupportedCodes(char letter) {
  std::string names;
  for (const Code &code : kCodes) {
    if (code.letter == letter) {
      names += (names.empty() ? "" : " ") + CodeName(letter, code.number);
    }
  }
  return names;
}

// The code for a G or M word, or a message that it is not supported.
std::variant<Code, LineError> FindCode(const Word &word) {
  const double tenths = word.value * 10;
  const double rounded = std::round(tenths);
  const bool inTenths = std::abs(tenths - rounded) < 1e-6 && rounded >= 0 && rounded < 1e6;
  const int number = inTenths ? static_cast<int>(rounded) : -1;
  for (const Code &code : kCodes) {
    if (code.letter == word.letter && code.number == number) {
      return code;
    }
  }
  const std::string name =
      inTenths ? CodeName(word.letter, number) : word.letter + DecimalText(word.value);
  const std::string supported = SupportedCodes(word.letter);
  return LineError{word.column, name + " is not supported (supported: " + supported + ")"};
}

// ---- A line's words, sorted out: at most one code of each group, each value word once.

enum Letter : std::size_t { kX, kY, kZ, kI, kJ, kK, kR, kF, kP, kLetters };
constexpr std::string_view kValueLetters = "XYZIJKRFP";

struct Given {
  bool given = false;
  double value = 0;
  std::uint32_t column = 0;
  std::uint32_t end = 0;
};

struct Slot {
  int code = -1;
  std::uint32_t column = 0;
  bool Used() const { return code >= 0; }
};

std::string WordlessLetter(char letter) {
  const std::string name(1, letter);
  switch (letter) {
  case 'S':
    return "S is not supported: pin 14 only switches on and off, it takes no speed; remove S";
  case 'T':
    return "T is not supported: the machine changes no tools; remove T";
  case 'A':
  case 'B':
  case 'C':
  case 'U':
  case 'V':
  case 'W':
    return name + " is not supported: the machine has the axes X, Y and Z only";
  default:
    return name + " is not a supported word (supported: F G I J K M N P R X Y Z)";
  }
}

struct Block {
  std::array<Slot, static_cast<std::size_t>(Group::Count)> slots;
  std::array<Given, kLetters> values;

  const Slot &In(Group group) const { return slots.at(static_cast<std::size_t>(group)); }
  const Given &Of(std::size_t letter) const { return values.at(letter); }

  bool AnyAxis() const { return Of(kX).given || Of(kY).given || Of(kZ).given; }

  std::uint32_t FirstAxisColumn() const {
    std::uint32_t column = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t axis = kX; axis <= kZ; ++axis) {
      if (Of(axis).given) {
        column = std::min(column, Of(axis).column);
      }
    }
    return column;
  }

  // Adds a word, refusing what the line cannot hold.
  Failure Add(const Word &word) {
    if (word.letter == 'N') {
      return std::nullopt;
    }
    if (word.letter == 'G' || word.letter == 'M') {
      return AddCode(word);
    }
    const std::size_t index = kValueLetters.find(word.letter);
    if (index == std::string_view::npos) {
      return LineError{word.column, WordlessLetter(word.letter)};
    }
    Given &value = values.at(index);
    if (value.given) {
      // "X0x10" reads as X0 X10 in G-code's grammar; what was meant is a hexadecimal number.
      if (word.letter == 'X' && value.value == 0 && value.end == word.column) {
        return LineError{value.column, "malformed number \"0x" + DecimalText(word.value) +
                                           "\" after X: numbers are decimal"};
      }
      return LineError{word.column, std::string(1, word.letter) + " twice on one line"};
    }
    value = {true, word.value, word.column, word.end};
    return std::nullopt;
  }

private:
  Failure AddCode(const Word &word) {
    const auto found = FindCode(word);
    if (const auto *error = std::get_if<LineError>(&found)) {
      return *error;
    }
    const Code &code = std::get<Code>(found);
    Slot &slot = slots.at(static_cast<std::size_t>(code.group));
    if (slot.Used()) {
      return LineError{
          word.column,
          CodeName(code.letter, slot.code) + " and " + CodeName(code.letter, code.number) +
              " on one line: " + std::string(kGroupRules.at(static_cast<std::size_t>(code.group)))};
    }
    slot = {code.number, word.column};
    return std::nullopt;
  }
};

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

int MotionCode(MotionMode mode) {
  switch (mode) {
  case MotionMode::rapid:
    return kG0;
  case MotionMode::feed:
    return kG1;
  case MotionMode::clockwiseArc:
    return kG2;
  case MotionMode::counterClockwiseArc:
    return kG3;
  case MotionMode::none:
    break;
  }
  return -1;
}

MotionMode MotionModeOf(int code) {
  return code == kG0   ? MotionMode::rapid
         : code == kG1 ? MotionMode::feed
         : code == kG2 ? MotionMode::clockwiseArc
                       : MotionMode::counterClockwiseArc;
}

// One block's work: it runs on a copy of the modal state and collects its ops apart, so that
// the caller keeps both only when the whole block succeeded.
class BlockRunner {
public:
  BlockRunner(const GcodeSettings &settings, ModalState &state, std::vector<Op> &ops)
      : settings_(settings), state_(state), ops_(ops) {}

  Failure Run(const Block &block) {
    const Slot motion = MotionToRun(block);
    if (Failure failure = CheckWordUse(block, motion)) {
      return failure;
    }
    if (block.Of(kF).given) {
      if (block.Of(kF).value <= 0) {
        return LineError{block.Of(kF).column, "F must be above 0"};
      }
      // Kept in mm/min: a later G20 or G21 changes the units, not the speed.
      state_.feedMmPerMin = block.Of(kF).value * Scale(block);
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

  // The motion this line makes: its own motion code, or the modal one when it has axis words
  // that no G28 or G92 takes. Its column is the motion code's or the first axis word's.
  Slot MotionToRun(const Block &block) const {
    if (block.In(Group::Motion).Used()) {
      return block.In(Group::Motion);
    }
    const int nonModal = block.In(Group::NonModal).code;
    if (block.AnyAxis() && nonModal != kG28 && nonModal != kG92) {
      return {MotionCode(state_.motion), block.FirstAxisColumn()};
    }
    return {};
  }

  // Words that nothing on the line would use, and axis words claimed twice.
  Failure CheckWordUse(const Block &block, const Slot &motion) const {
    const Slot &nonModal = block.In(Group::NonModal);
    if (block.In(Group::Motion).Used() && (nonModal.code == kG28 || nonModal.code == kG92)) {
      const Slot &explicitMotion = block.In(Group::Motion);
      return LineError{std::max(explicitMotion.column, nonModal.column),
                       CodeName('G', explicitMotion.code) + " and " + CodeName('G', nonModal.code) +
                           " on one line both take the axis words; put them on separate lines"};
    }
    if (block.AnyAxis() && !motion.Used() && nonModal.code != kG28 && nonModal.code != kG92) {
      return LineError{block.FirstAxisColumn(),
                       "coordinates without a motion mode: put G0, G1, G2 or G3 first"};
    }
    if (block.Of(kP).given && nonModal.code != kG4) {
      return LineError{block.Of(kP).column, "P without G4: P gives a dwell's seconds"};
    }
    const bool arc = motion.code == kG2 || motion.code == kG3;
    for (const std::size_t letter : {kI, kJ, kK, kR}) {
      if (block.Of(letter).given && !arc) {
        return LineError{block.Of(letter).column,
                         std::string(1, kValueLetters[letter]) +
                             " without G2 or G3: I, J, K and R belong to arcs"};
      }
    }
    return std::nullopt;
  }

  // M3/M4/M5 and M7/M8/M9: the modal state keeps them all; pin 14 switches as the machine maps
  // them.
  Failure SwitchPin14(const Block &block) {
    const Slot &spindle = block.In(Group::Spindle);
    const Slot &coolant = block.In(Group::Coolant);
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
      return Add(Pin14{spindle.code != kM5, Line()}, spindle.column);
    }
    if (coolant.Used() && settings_.pin14 == Pin14Use::Coolant) {
      return Add(Pin14{coolant.code != kM9, Line()}, coolant.column);
    }
    return std::nullopt;
  }

  Failure RunDwell(const Block &block) {
    const Given &seconds = block.Of(kP);
    if (!seconds.given) {
      return LineError{block.In(Group::NonModal).column, "G4 needs P, the dwell in seconds"};
    }
    if (seconds.value < 0) {
      return LineError{seconds.column,
                       "P" + DecimalText(seconds.value) + ": a dwell cannot be negative"};
    }
    return Add(job::Dwell{seconds.value, Line()}, block.In(Group::NonModal).column);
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
    if (block.In(Group::PathControl).Used()) {
      state_.exactStop = block.In(Group::PathControl).code == kG61;
    }
  }

  // G28 (by the intermediate point to the home position), G92 and G92.1.
  Failure RunNonModal(const Block &block) {
    const Slot &slot = block.In(Group::NonModal);
    if (slot.code == kG28) {
      // Only the axes named go home (all of them when none is): "G28 G91 Z0" lifts Z alone.
      const Point via = Target(block);
      Point home = via;
      for (std::size_t axis = kX; axis <= kZ; ++axis) {
        if (block.Of(axis).given || !block.AnyAxis()) {
          home.at(axis) = PointOf(settings_.home).at(axis);
        }
      }
      if (Failure failure = Rapid(via, slot.column)) {
        return failure;
      }
      return Rapid(home, slot.column);
    }
    if (slot.code == kG92) {
      if (!block.AnyAxis()) {
        return LineError{slot.column,
                         "G92 needs X, Y or Z: the coordinates the current point gets"};
      }
      Point offset = PointOf(state_.offset);
      const Point position = PointOf(state_.position);
      for (std::size_t axis = kX; axis <= kZ; ++axis) {
        if (block.Of(axis).given) {
          offset.at(axis) = position.at(axis) - block.Of(axis).value * Scale();
        }
      }
      state_.offset = Vec3Of(offset);
    }
    if (slot.code == kG92_1) {
      state_.offset = {};
    }
    return std::nullopt;
  }

  // Where the axis words send the machine, in machine mm.
  Point Target(const Block &block) const {
    const Point position = PointOf(state_.position);
    const Point offset = PointOf(state_.offset);
    Point target = position;
    for (std::size_t axis = kX; axis <= kZ; ++axis) {
      if (block.Of(axis).given) {
        const double value = block.Of(axis).value * Scale();
        target.at(axis) = state_.incremental ? position.at(axis) + value : value + offset.at(axis);
      }
    }
    return target;
  }

  Failure RunMotion(const Block &block, const Slot &motion) {
    state_.motion = MotionModeOf(motion.code);
    if (motion.code == kG0) {
      return Rapid(Target(block), motion.column);
    }
    if (!state_.feedMmPerMin) {
      return LineError{motion.column, CodeName('G', motion.code) +
                                          " needs a feed: give F (per minute) on this line or "
                                          "before"};
    }
    if (motion.code == kG1) {
      return Feed(Target(block), motion.column);
    }
    return Arc(block, motion);
  }

  Failure Rapid(const Point &end, std::uint32_t column) {
    return Go(end, settings_.rapidMmPerMin, true, column);
  }

  Failure Feed(const Point &end, std::uint32_t column) {
    return Go(end, *state_.feedMmPerMin, false, column);
  }

  // A straight move; none when it would not move.
  Failure Go(const Point &end, double feedMmPerMin, bool rapid, std::uint32_t column) {
    if (end == PointOf(state_.position)) {
      return std::nullopt;
    }
    state_.position = Vec3Of(end);
    return Add(job::Move{state_.position, feedMmPerMin, rapid, Line(), state_.exactStop}, column);
  }

  Failure Add(const Op &op, std::uint32_t column) {
    if (Failure failure = Room(1, column)) {
      return failure;
    }
    ops_.push_back(op);
    ++state_.ops;
    return std::nullopt;
  }

  // Whether `count` more ops fit in the program's bound (false for a count that is no number).
  Failure Room(double count, std::uint32_t column) const {
    const double left =
        state_.ops < settings_.maxOps ? static_cast<double>(settings_.maxOps - state_.ops) : 0.0;
    if (!(count <= left)) {
      return LineError{column, "the program needs more than " + std::to_string(settings_.maxOps) +
                                   " moves: raise arc_tolerance_mm or split the program"};
    }
    return std::nullopt;
  }

  const PlaneAxes &PlaneInForce() const {
    return kPlanes.at(static_cast<std::size_t>(state_.plane));
  }

  Failure Arc(const Block &block, const Slot &motion) {
    const PlaneAxes &plane = PlaneInForce();
    const Given &across = block.Of(CentreLetter(plane.w));
    if (across.given) {
      return LineError{across.column, std::string(1, kValueLetters[CentreLetter(plane.w)]) +
                                          " is not a centre word in " + plane.name + ": use " +
                                          plane.centreWords};
    }
    const bool centreGiven =
        block.Of(CentreLetter(plane.u)).given || block.Of(CentreLetter(plane.v)).given;
    const Given &radius = block.Of(kR);
    if (radius.given && centreGiven) {
      return LineError{radius.column, std::string("R with ") + plane.centreWords +
                                          ": give the centre or the radius, not both"};
    }
    if (!radius.given && !centreGiven) {
      return LineError{motion.column, CodeName('G', motion.code) + " needs the centre (" +
                                          plane.centreWords + ") or the radius (R) in " +
                                          plane.name};
    }
    const Point end = Target(block);
    ArcGeometry geometry{};
    Failure failure = radius.given ? RadiusCentre(block, end, motion.code == kG2, geometry)
                                   : CentreFromOffsets(block, end, motion.column, geometry);
    if (failure) {
      return failure;
    }
    return Chords(end, geometry, motion.code == kG2, motion.column);
  }

  // Centre format: I J K from the start point; both radii must agree as LinuxCNC demands.
  Failure CentreFromOffsets(const Block &block, const Point &end, std::uint32_t column,
                            ArcGeometry &geometry) const {
    const PlaneAxes &plane = PlaneInForce();
    const Point position = PointOf(state_.position);
    geometry.centreU = position.at(plane.u) + block.Of(CentreLetter(plane.u)).value * Scale();
    geometry.centreV = position.at(plane.v) + block.Of(CentreLetter(plane.v)).value * Scale();
    geometry.startRadius = std::hypot(position.at(plane.u) - geometry.centreU,
                                      position.at(plane.v) - geometry.centreV);
    geometry.endRadius =
        std::hypot(end.at(plane.u) - geometry.centreU, end.at(plane.v) - geometry.centreV);
    if (geometry.startRadius < kSamePointMm) {
      return LineError{column, std::string("the centre (") + plane.centreWords +
                                   ") is the start point: the arc has no radius"};
    }
    const double largest = (state_.inches ? 0.05 : 0.5) * Scale();
    const double smallest = (state_.inches ? 0.0005 : 0.005) * Scale();
    const double allowed = std::min(largest, std::max(smallest, 0.001 * geometry.startRadius));
    const double difference = std::abs(geometry.endRadius - geometry.startRadius);
    if (difference > allowed) {
      return LineError{column, "the end point is " + DecimalText(difference / Scale()) +
                                   " off the arc: radius " +
                                   DecimalText(geometry.startRadius / Scale()) + " at the start, " +
                                   DecimalText(geometry.endRadius / Scale()) +
                                   " at the end, at most " + DecimalText(allowed / Scale()) +
                                   " apart; check the end point and " + plane.centreWords};
    }
    return std::nullopt;
  }

  // Radius format: the centre on the side of the chord that G2/G3 and R's sign choose (a
  // negative R takes the arc over half a turn).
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
      return LineError{r.column, std::string("R cannot make a full circle: give the centre with ") +
                                     plane.centreWords};
    }
    const double half = chord / 2;
    if (half > radius * (1 + 1e-9)) {
      return LineError{r.column, "R" + DecimalText(r.value) + " is too small: start and end are " +
                                     DecimalText(chord / Scale()) +
                                     " apart, so R must be at least " +
                                     DecimalText(half / Scale())};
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
      if (Failure failure = Feed(point, column)) {
        return failure;
      }
    }
    return Feed(end, column);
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
  std::vector<Op> &ops_;
};

// Runs the lines that `next` hands out (false when there are no more) until the program ends.
template <typename NextLine> GcodeResult Interpret(const GcodeSettings &settings, NextLine next) {
  Interpreter interpreter(settings);
  Program program;
  std::string_view line;
  while (!interpreter.Ended() && next(line)) {
    if (std::optional<GcodeError> error = interpreter.Execute(line, program.ops)) {
      return *std::move(error);
    }
  }
  program.lines = interpreter.State().lines;
  return program;
}

} // namespace

std::uint32_t LineOf(const Op &op) {
  return std::visit([](const auto &one) { return one.line; }, op);
}

std::string ModalText(const ModalState &state) {
  const int motion = MotionCode(state.motion);
  std::string text = motion < 0 ? "G80" : CodeName('G', motion);
  text += state.plane == Plane::xy ? " G17" : state.plane == Plane::zx ? " G18" : " G19";
  text += state.inches ? " G20" : " G21";
  text += state.incremental ? " G91" : " G90";
  text += " G94";
  text += state.exactStop ? " G61" : " G64";
  text += state.spindle == Spindle::clockwise          ? " M3"
          : state.spindle == Spindle::counterClockwise ? " M4"
                                                       : " M5";
  if (state.mist) {
    text += " M7";
  }
  if (state.flood) {
    text += " M8";
  }
  if (!state.mist && !state.flood) {
    text += " M9";
  }
  const double feed = state.feedMmPerMin.value_or(0) / (state.inches ? kMmPerInch : 1);
  return text + " F" + DecimalText(feed);
}

Interpreter::Interpreter(const GcodeSettings &settings) : settings_(settings) {
  state_.position = settings.start;
}

std::optional<GcodeError> Interpreter::Execute(std::string_view text, std::vector<Op> &ops) {
  if (state_.lines == std::numeric_limits<std::uint32_t>::max()) {
    return GcodeError{state_.lines, 1, "the program has too many lines"};
  }
  ModalState next = state_;
  ++next.lines;
  if (text.size() > kMaxLineLength) {
    return GcodeError{next.lines, ColumnAt(kMaxLineLength),
                      "the line is longer than " + std::to_string(kMaxLineLength) + " characters"};
  }
  Block block;
  Failure failure = ForEachWord(text, [&block](const Word &word) { return block.Add(word); });
  const std::size_t before = ops.size();
  if (!failure) {
    failure = BlockRunner(settings_, next, ops).Run(block);
  }
  if (failure) {
    ops.resize(before);
    return GcodeError{next.lines, failure->column, std::move(failure->message)};
  }
  state_ = next;
  return std::nullopt;
}

void Interpreter::Restart() {
  const Vec3 position = state_.position;
  state_ = ModalState{};
  state_.position = position;
}

GcodeSettings GcodeSettingsFor(const MachineConfig &machine, const Vec3 &start) {
  GcodeSettings settings;
  settings.start = start;
  settings.home = {machine.axes.at(kAxisX).homeMm, machine.axes.at(kAxisY).homeMm,
                   machine.axes.at(kAxisZ).homeMm};
  settings.arcToleranceMm = machine.motion.arcToleranceMm;
  settings.rapidMmPerMin = machine.motion.rapidMmPerMin;
  settings.pin14 = machine.board.pin14;
  return settings;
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

GcodeResult ParseGcode(std::istream &input, const GcodeSettings &settings) {
  std::string buffer;
  GcodeResult result = Interpret(settings, [&](std::string_view &line) {
    if (!ReadLine(input, buffer)) {
      return false;
    }
    line = buffer;
    return true;
  });
  if (const Program *program = std::get_if<Program>(&result); program && input.bad()) {
    return GcodeError{program->lines + 1, 1, "reading the program failed here"};
  }
  return result;
}

GcodeResult ParseGcode(std::string_view text, const GcodeSettings &settings) {
  return Interpret(settings, [&text](std::string_view &line) { return NextLine(text, line); });
}

} // namespace job
