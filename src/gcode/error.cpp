// error.cpp - the refusals every reader of lines shares.
#include "gcode/error.h"

#include "gcode/settings.h"

namespace gcode {

GcodeError LineTooLong(std::uint32_t line) {
  return GcodeError{line, static_cast<std::uint32_t>(kMaxLineLength + 1),
                    "the line is longer than " + std::to_string(kMaxLineLength) + " characters",
                    ErrorKind::lineTooLong};
}

} // namespace gcode
