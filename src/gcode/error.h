// error.h - where a program is wrong, and why: a kind for front ends that answer with numbers
// (grbl's error codes, exit codes), the place for people, and the sentence.
#pragma once

#include <cstdint>
#include <string>

namespace gcode {

// Where a program is wrong: 1-based line and column of the offending word in the line as
// written. The caller prints "FILE:LINE:COL: message".
struct GcodeError {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;
};

} // namespace gcode
