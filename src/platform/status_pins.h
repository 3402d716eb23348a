// status_pins.h - the PC port's status register inputs: which connector pin reaches which line
// (register bit), and which the port inverts on the way; and which of them the board wires E1 and
// its reference switches to. The simulated board builds its register from them; everything above
// names a line by its pin through them.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct StatusPin {
  int line;      // bit of the status register
  int pin;       // pin of the connector
  bool inverted; // the port inverts it: a high pin reads 0
};

// Lines 3 to 7, in line order.
inline constexpr StatusPin kStatusPins[] = {
    {3, 15, false}, {4, 13, false}, {5, 12, false}, {6, 10, false}, {7, 11, true},
};

// A line's mask in the register.
constexpr std::int32_t StatusMask(int line) {
  return std::int32_t{1} << line;
}

// The input `pin` is, or none for a pin that reaches no status line.
constexpr std::optional<StatusPin> StatusPinOf(int pin) {
  for (const StatusPin &input : kStatusPins) {
    if (input.pin == pin) {
      return input;
    }
  }
  return std::nullopt;
}

// The mask of the line `pin` reaches (a pin that reaches none: 0), and the input of a line's
// mask (none for any other mask).
constexpr std::int32_t StatusMaskOfPin(int pin) {
  const auto input = StatusPinOf(pin);
  return input ? StatusMask(input->line) : 0;
}
constexpr std::optional<StatusPin> StatusPinOfMask(std::int32_t mask) {
  for (const StatusPin &input : kStatusPins) {
    if (StatusMask(input.line) == mask) {
      return input;
    }
  }
  return std::nullopt;
}

// What the board wires to those lines: input E1 to line 4; the reference switches all to line 7
// in the single-line wiring, x, y and z each to a line of its own in the three-line wiring.
inline constexpr int kE1StatusLine = 4;
inline constexpr int kSingleReferenceLine = 7;
inline constexpr int kReferenceLineOfAxis[3] = {6, 7, 5};

// Whether a switch is wired to `line` in the wiring.
constexpr bool IsReferenceLine(int line, bool threeLines) {
  if (!threeLines) {
    return line == kSingleReferenceLine;
  }
  for (const int wired : kReferenceLineOfAxis) {
    if (wired == line) {
      return true;
    }
  }
  return false;
}

} // namespace platform
