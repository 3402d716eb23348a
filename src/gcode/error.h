// error.h - where a program is wrong, and why: a kind for the front ends that answer with a
// number (grbl's error codes), the place (line and column) and the sentence for people. The
// front ends choose by the kind, never by the wording.
#pragma once

#include <cstdint>
#include <string>

namespace gcode {

enum class ErrorKind : std::uint8_t {
  other,               // no kind of its own: unsupported codes, expressions, o-words, ...
  repeatedWord,        // one word twice on a line
  axisWordsConflict,   // two codes on a line that both take the axis words
  modalGroup,          // two codes of one modal group on a line
  badNumber,           // a number that is malformed, missing or too large
  axisWordsUnused,     // coordinates with no motion mode to use them
  valueWordsUnused,    // a value word no code on the line uses
  feedMissing,         // a feed move without a feed, or one so slow that a step takes minutes
  negativeValue,       // F or a dwell below 0
  valueMissing,        // a value word the code needs
  axisWordsMissing,    // a code that needs X, Y or Z
  arcCentreMissing,    // an arc without its centre words
  arcRadius,           // an arc's R that cannot be
  arcTarget,           // an arc whose end is not on it, or has no radius
  moveTooLong,         // more steps on one axis than one driver move makes
  lineTooLong,         // a line longer than kMaxLineLength
  unexpectedCharacter, // a character that starts no word
  softLimit,           // a move the machine refuses: outside its soft limits
  stopped,             // not an error in the program: a stop came while it was checked
};

// Where a line is wrong before its number is known: the 1-based column and what is wrong.
struct LineError {
  std::uint32_t column = 0;
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

// Where a program is wrong: 1-based line and column of the offending word in the line as
// written (column 0: the line as a whole, such as a move outside the soft limits). The caller
// prints "FILE:LINE:COL: message".
struct GcodeError {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

// The refusal of line `line`, longer than kMaxLineLength.
GcodeError LineTooLong(std::uint32_t line);

} // namespace gcode
