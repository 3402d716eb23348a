// expression.h - values in a line of G-code: numbers, parameters (#12, #<name>, ##3,
// #[1+2]), expressions in brackets with LinuxCNC's operators and functions, and the parameter
// settings of a line, which take effect only once the whole line has been read.
#pragma once

#include "gcode/error.h"
#include "gcode/parameters.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace gcode::ngc {

using gcode::LineError;

using ValueResult = std::variant<double, LineError>;

// The 1-based column of the character at `index`.
std::uint32_t ColumnAt(std::size_t index);

// `value` as the whole number it stands for (within 0.0001, as LinuxCNC takes parameter and
// o-word numbers); nothing when it is none or not below kWordLimit.
std::optional<int> WholeNumber(double value);

// The value of the word whose letter is at `letterAt`, read from `at` (just after the letter),
// which moves past it: a plain number as before ("X-1.5", blanks allowed anywhere), or after an
// optional sign a parameter, an expression in brackets or a function ("X#3", "X-#<depth>",
// "X[#1*2]", "X SIN[30]"). Below kWordLimit either way.
ValueResult ReadWordValue(std::string_view line, std::size_t &at, std::size_t letterAt,
                          const Parameters &parameters);

// Any value that starts at `at`, which moves past it: a number, a parameter, an expression in
// brackets or a function, after any signs. For o-word conditions and call arguments.
ValueResult ReadValue(std::string_view line, std::size_t &at, const Parameters &parameters);

// A parameter: #number, or #<name> (normalized).
using ParameterKey = std::variant<int, std::string>;

// A parameter setting read from a line, to take effect after the line's other values are read.
struct Assignment {
  ParameterKey target;
  double value = 0;
  std::uint32_t column = 0; // of the '#'
};

using AssignmentResult = std::variant<Assignment, LineError>;

// The setting "#1 = 5", "#<depth> = [#1 * 2]" or "##2 = 3" that starts at the '#' at `at`,
// which moves past it.
AssignmentResult ReadAssignment(std::string_view line, std::size_t &at,
                                const Parameters &parameters);

// The first of a line's settings that `parameters` would refuse, at its column; nothing when
// none would.
std::optional<LineError> Refused(std::span<const Assignment> assignments,
                                 const Parameters &parameters);

// Makes a line's settings take effect, in order (the last setting of a parameter wins); when one
// is refused none takes effect, and that one is told.
std::optional<LineError> Apply(std::span<const Assignment> assignments, Parameters &parameters);

// A character for a message: "character 'x'", or "byte 0x01" when it does not print.
std::string Described(char c);

} // namespace gcode::ngc
