// block.cpp - reads a line of G-code into words and sorts them into a block, refusing
// what no controller of this machine can do with a message that says what to do instead.
#include "gcode/block.h"

#include "gcode/text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

namespace gcode::block {
namespace {

using ngc::ColumnAt;
using ngc::IsBlank;
using ngc::IsLetter;
using ngc::Upper;

// Only the opening of the whole line is checked: ReadBlock skips these bytes when a line starts
// with them and treats them as text anywhere else.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A G or M code as the tables hold it: `number` is the code times ten, so G54 is 540 and G59.3 is
// 593, and `group` chooses the block's slot that a second code of the same group collides with.
struct Code {
  char letter;
  int number;
  Group group;
};

// The order here is the order SupportedCodes lists in its error message; a code's group decides
// which other codes it may not share a line with.
constexpr Code kCodes[] = {
    {'G', kG0, Group::Motion},
    {'G', kG1, Group::Motion},
    {'G', kG2, Group::Motion},
    {'G', kG3, Group::Motion},
    {'G', kG4, Group::NonModal},
    {'G', kG10, Group::NonModal},
    {'G', kG17, Group::Plane},
    {'G', kG18, Group::Plane},
    {'G', kG19, Group::Plane},
    {'G', kG20, Group::Units},
    {'G', kG21, Group::Units},
    {'G', kG28, Group::NonModal},
    {'G', kG28_1, Group::NonModal},
    {'G', kG30, Group::NonModal},
    {'G', kG30_1, Group::NonModal},
    {'G', kG40, Group::CutterCompensation},
    {'G', kG43, Group::ToolLength},
    {'G', kG43_1, Group::ToolLength},
    {'G', kG49, Group::ToolLength},
    {'G', kG53, Group::NonModal},
    {'G', 540, Group::CoordinateSystem},
    {'G', 550, Group::CoordinateSystem},
    {'G', 560, Group::CoordinateSystem},
    {'G', 570, Group::CoordinateSystem},
    {'G', 580, Group::CoordinateSystem},
    {'G', 590, Group::CoordinateSystem},
    {'G', 591, Group::CoordinateSystem},
    {'G', 592, Group::CoordinateSystem},
    {'G', kG59_3, Group::CoordinateSystem},
    {'G', kG61, Group::PathControl},
    {'G', kG61_1, Group::PathControl},
    {'G', kG64, Group::PathControl},
    {'G', kG73, Group::Motion},
    {'G', kG80, Group::Motion},
    {'G', kG81, Group::Motion},
    {'G', kG82, Group::Motion},
    {'G', kG83, Group::Motion},
    {'G', kG85, Group::Motion},
    {'G', kG89, Group::Motion},
    {'G', kG90, Group::Distance},
    {'G', kG90_1, Group::ArcDistance},
    {'G', kG91, Group::Distance},
    {'G', kG91_1, Group::ArcDistance},
    {'G', kG92, Group::NonModal},
    {'G', kG92_1, Group::NonModal},
    {'G', kG92_2, Group::NonModal},
    {'G', kG92_3, Group::NonModal},
    {'G', kG93, Group::FeedMode},
    {'G', kG94, Group::FeedMode},
    {'G', 970, Group::SpindleMode},
    {'G', kG98, Group::Retract},
    {'G', kG99, Group::Retract},
    {'M', kM0, Group::Stop},
    {'M', kM1, Group::Stop},
    {'M', kM2, Group::Stop},
    {'M', kM30, Group::Stop},
    {'M', kM3, Group::Spindle},
    {'M', kM4, Group::Spindle},
    {'M', kM5, Group::Spindle},
    {'M', kM6, Group::ToolChange},
    {'M', kM7, Group::Coolant},
    {'M', kM8, Group::Coolant},
    {'M', kM9, Group::Coolant},
    {'M', kM62, Group::Output},
    {'M', kM63, Group::Output},
    {'M', kM64, Group::Output},
    {'M', kM65, Group::Output},
    {'M', 480, Group::Overrides},
    {'M', 490, Group::Overrides},
};

// What two codes of one group on a line are told.
constexpr std::array<std::string_view, static_cast<std::size_t>(Group::Count)> kGroupRules = {
    "both are motion modes; keep one",
    "both select a plane; keep one",
    "both set the distance mode; keep one",
    "both set the arc centres' distance mode; keep one",
    "both set the feed mode; keep one",
    "both set the units; keep one",
    "both set the cutter compensation; keep one",
    "both set the tool length offset; keep one",
    "both set the canned cycles' retract; keep one",
    "both select a coordinate system; keep one",
    "both set the path control; keep one",
    "a line takes only one of G4, G10, G28, G28.1, G30, G30.1, G53, G92, G92.1, G92.2 and "
    "G92.3",
    "a line takes only one of M0, M1, M2 and M30",
    "a line takes one tool change",
    "both switch the spindle; keep one",
    "both switch the coolant; keep one",
    "a line takes one of M62 to M65",
    "G97 twice on one line",
    "both switch the overrides; keep one"};

// Codes known and refused, with what to do instead.
struct Refused {
  // Matched like kCodes, with `number` in tenths: G38.2 is 382.
  char letter;
  int number;
  // Appended right after the code's name, so each text begins with a space or a bracket: "M104" +
  // kFirmware.
  const char *why;
};

constexpr const char *kFirmware = " is a 3D printer's or plotter's firmware code, not G-code for a "
                                  "mill: post the program for LinuxCNC or grbl, or remove it";
constexpr const char *kCompensation = " (cutter compensation) is not done here: let the CAM "
                                      "program compensate the tool's radius";
constexpr const char *kLathe = " (constant surface speed) is for lathes: use G97 and S in "
                               "revolutions per minute";
constexpr const char *kProbe = " (probing) runs as a block of its own, from MDI or kdx620ctl "
                               "probe: in a program, touch off by hand and set the offset with "
                               "G10 L20";

// Consulted only after kCodes has no match, so a code in both tables would be accepted.
constexpr Refused kRefused[] = {
    {'G', 960, kLathe},        {'G', 382, kProbe},        {'G', 383, kProbe},
    {'G', 384, kProbe},        {'G', 385, kProbe},        {'G', 410, kCompensation},
    {'G', 411, kCompensation}, {'G', 420, kCompensation}, {'G', 421, kCompensation},
    {'M', 170, kFirmware},     {'M', 180, kFirmware},     {'M', 820, kFirmware},
    {'M', 830, kFirmware},     {'M', 840, kFirmware},     {'M', 1040, kFirmware},
    {'M', 1050, kFirmware},    {'M', 1060, kFirmware},    {'M', 1070, kFirmware},
    {'M', 1090, kFirmware},    {'M', 1140, kFirmware},    {'M', 1170, kFirmware},
    {'M', 1400, kFirmware},    {'M', 1900, kFirmware},    {'M', 2200, kFirmware},
    {'M', 2210, kFirmware},    {'M', 3000, kFirmware},    {'M', 4000, kFirmware},
};

// The codes of one letter that the table holds, in its order: "G0 G1 G2 ...".
std::string SupportedCodes(char letter) {
  // Names are joined with single spaces; the empty check keeps a space off the front.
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
  // The value is scaled to tenths and accepted only if it lies within 1e-6 of a whole number from
  // 0 to below 1e6, which also keeps the cast to int in range: G59.3 gives 593, G1.0 gives 10,
  // while G1.25 gives 12.5 and G-1 gives -10, both of which become -1 and match nothing.
  const double tenths = word.value * 10;
  const double rounded = std::round(tenths);
  const bool inTenths = std::abs(tenths - rounded) < 1e-6 && rounded >= 0 && rounded < 1e6;
  const int number = inTenths ? static_cast<int>(rounded) : -1;
  for (const Code &code : kCodes) {
    if (code.letter == word.letter && code.number == number) {
      return code;
    }
  }
  // A value that is whole in tenths is shown normalised ("G1.0" becomes "G1"); any other value is
  // shown as it was read.
  const std::string name =
      inTenths ? CodeName(word.letter, number) : word.letter + ngc::ShownNumber(word.value);
  for (const Refused &refused : kRefused) {
    if (refused.letter == word.letter && refused.number == number) {
      return LineError{word.column, name + refused.why};
    }
  }
  // A code that is unknown but not refused is answered with every supported code of its letter.
  const std::string supported = SupportedCodes(word.letter);
  return LineError{word.column, name + " is not supported (supported: " + supported + ")"};
}

// Reached from Block::Add for a letter that is none of N, O, G, M or a value letter, so it
// explains only letters that start no usable word.
std::string WordlessLetter(char letter) {
  const std::string name(1, letter);
  switch (letter) {
  case 'A':
  case 'B':
  case 'C':
  case 'U':
  case 'V':
  case 'W':
    return name + " is not supported: the machine has the axes X, Y and Z only; post the "
                  "program for a three-axis machine";
  case 'D':
    return "D is not supported: it gives cutter compensation's tool, which is not done here";
  case 'E':
    return "E is not supported: it is a 3D printer's extruder, not G-code for a mill";
  default:
    return name + " is not a supported word (supported: F G H I J K L M N P Q R S T X Y Z @ ^)";
  }
}

// The reason for a character that starts no word.
LineError UnexpectedCharacter(char c, std::size_t at) {
  // Only two cases carry an ErrorKind: the stray ')' and the default.
  switch (c) {
  case '[':
    return {ColumnAt(at), "an expression ([ ]) must be a word's value: X[1+2]"};
  case '/':
    return {ColumnAt(at), "block delete (/) is not supported"};
  case ')':
    return {ColumnAt(at), "')' without '('", ErrorKind::unexpectedCharacter};
  default:
    break;
  }
  return {ColumnAt(at), "unexpected " + ngc::Described(c), ErrorKind::unexpectedCharacter};
}

// Moves `at` past the comment that opens there; refuses one not closed, or nested.
Failure SkipComment(std::string_view line, std::size_t &at) {
  // The search for a nested '(' starts one past `at`, because line[at] is this comment's own '('.
  const std::size_t close = line.find(')', at);
  const std::size_t nested = line.find('(', at + 1);
  // Checked before the closing bracket: when no ')' follows, close is npos, so any later '('
  // reports a nested comment rather than an unclosed one.
  if (nested < close) {
    return LineError{ColumnAt(nested), "nested comment: a '(' inside a comment"};
  }
  if (close == std::string_view::npos) {
    return LineError{ColumnAt(at), "comment not closed: add ')'"};
  }
  // Leaves `at` just past ')', so the caller goes on reading right after the comment.
  at = close + 1;
  return std::nullopt;
}

// Reads the word whose letter is at `at`, moving past it.
Failure ReadWord(std::string_view line, std::size_t &at, const ngc::Parameters &parameters,
                 Word &word) {
  // The letter's position is kept for the word's column and for errors, while `at` moves to where
  // the value begins.
  const std::size_t letterAt = at++;
  ngc::ValueResult value = ngc::ReadWordValue(line, at, letterAt, parameters);
  if (auto *error = std::get_if<LineError>(&value)) {
    return std::move(*error);
  }
  // The value reader may consume blanks, for example trailing ones, so the end is moved back over
  // them; the loop stops at the letter, which is never blank, and Block::Add compares this end
  // against the next word's column.
  std::size_t end = at; // the blanks a number may hold are not its end
  while (IsBlank(line[end - 1])) {
    --end;
  }
  // The letter is upper-cased, so "g1 x2" reads the same as "G1 X2".
  word = {Upper(line[letterAt]), std::get<double>(value), ColumnAt(letterAt), ColumnAt(end)};
  return std::nullopt;
}

} // namespace

// Turns tenths back into a name: 593 becomes "G59" plus ".3", and 540 becomes "G54" with no
// fraction.
std::string CodeName(char letter, int number) {
  std::string name = letter + std::to_string(number / 10);
  if (number % 10 != 0) {
    name += '.' + std::to_string(number % 10);
  }
  return name;
}

std::uint32_t Block::FirstAxisColumn() const {
  // This maximum stays as the result when the block has none of X, Y, Z, @ or ^.
  std::uint32_t column = std::numeric_limits<std::uint32_t>::max();
  for (const std::size_t letter : {kX, kY, kZ, kAt, kCaret}) {
    if (Has(letter)) {
      column = std::min(column, Of(letter).column);
    }
  }
  return column;
}

Failure Block::Add(const Word &word) {
  // These words are read and checked like any other, then dropped.
  if (word.letter == 'N' || word.letter == 'O') {
    return std::nullopt; // a line number, a program number
  }
  if (word.letter == 'G' || word.letter == 'M') {
    return AddCode(word);
  }
  // The letter's position in kValueLetters indexes `values`, one slot per letter.
  const std::size_t index = kValueLetters.find(word.letter);
  if (index == std::string_view::npos) {
    return LineError{word.column, WordlessLetter(word.letter)};
  }
  Given &value = values.at(index);
  // "X0x10" reads as X0, then x10 upper-cased to X10; the second word begins exactly where the
  // first ended (value.end == word.column), so the pair is reported as one malformed hexadecimal
  // number at the first word's column.
  if (value.given) {
    // "X0x10" reads as X0 X10 in G-code's grammar; what was meant is a hexadecimal number.
    if (word.letter == 'X' && value.value == 0 && value.end == word.column) {
      return LineError{value.column, "malformed number \"0x" + ngc::ShownNumber(word.value) +
                                         "\" after X: numbers are decimal", ErrorKind::badNumber};
    }
    return LineError{word.column, std::string(1, word.letter) + " twice on one line", ErrorKind::repeatedWord};
  }
  value = {true, word.value, word.column, word.end};
  return std::nullopt;
}

Failure Block::AddCode(const Word &word) {
  // FindCode's error, whether refused or unsupported, is passed up unchanged.
  const auto found = FindCode(word);
  if (const auto *error = std::get_if<LineError>(&found)) {
    return *error;
  }
  const Code &code = std::get<Code>(found);
  Slot &slot = slots.at(static_cast<std::size_t>(code.group));
  // Both codes are named in the message: the one already in the slot, then the new one, for
  // example "G0 and G1 on one line: both are motion modes; keep one".
  if (slot.Used()) {
    return LineError{
        word.column,
        CodeName(code.letter, slot.code) + " and " + CodeName(code.letter, code.number) +
            " on one line: " + std::string(kGroupRules.at(static_cast<std::size_t>(code.group))),
        // G97 is its group's only code: a second one is the same word again.
        code.group == Group::SpindleMode ? ErrorKind::repeatedWord : ErrorKind::modalGroup};
  }
  // The slot keeps the number in tenths and the word's column, so a later clash can name this
  // code.
  slot = {code.number, word.column};
  return std::nullopt;
}

Failure ReadBlock(std::string_view line, const ngc::Parameters &parameters, Block &block) {
  // A byte order mark is skipped only at the start of the line; after that, `at` indexes the line
  // as given.
  std::size_t at = line.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  const std::size_t first = line.find_first_not_of(" \t\r\f\v", at);
  // A line whose first non-blank character is '%' is accepted as is: whatever follows it is not
  // read and the block is left untouched.
  if (first != std::string_view::npos && line[first] == '%') {
    return std::nullopt;
  }
  while (at < line.size()) {
    const char c = line[at];
    Failure failure;
    if (IsBlank(c)) {
      ++at;
    } else if (c == ';') {
      break;
    } else if (c == '(') {
      failure = SkipComment(line, at);
    } else if (c == '#') {
      ngc::AssignmentResult assignment = ngc::ReadAssignment(line, at, parameters);
      if (auto *error = std::get_if<LineError>(&assignment)) {
        return std::move(*error);
      }
      block.assignments.push_back(std::get<ngc::Assignment>(std::move(assignment)));
    } else if (IsLetter(c) || c == '@' || c == '^') {
      Word word{};
      failure = ReadWord(line, at, parameters, word);
      if (!failure) {
        failure = block.Add(word);
      }
    } else {
      // Any other character ends reading at once, with a message chosen by UnexpectedCharacter.
      return UnexpectedCharacter(c, at);
    }
    // Reading stops at the first failure, and the words added before it remain in the block.
    if (failure) {
      return failure;
    }
  }
  return std::nullopt;
}

} // namespace gcode::block
