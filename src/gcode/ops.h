// ops.h - what the interpreter hands to motion: one small vocabulary of ops (straight moves in
// machine millimetres, arcs already cut into chords, dwells, operator pauses and pin 14), each
// carrying the program line it came from.
#pragma once

#include "gcode/units.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace gcode {

// A straight move to `end` (machine mm), and to `target`, its nearest step, once the machine has
// checked it (MoveChecker). A rapid (G0, G28) carries the settings' rapid feed. Under G61 the
// path stops at its end; under G64 (the default) it may blend into the next, leaving its corner
// by at most `cornerToleranceMm` (G64 P) when that is above 0, else by the machine's own bound;
// `naiveToleranceMm` is G64 Q, how far collinear moves may be merged (0: none).
struct Move {
  Vec3 end;
  double feedMmPerMin;
  bool rapid;
  std::uint32_t line;
  bool exactStop = false;
  StepPoint target{};
  double cornerToleranceMm = 0;
  double naiveToleranceMm = 0;
  bool machineCoordinates = false; // G53, G28's and G30's stored point: no offset applies
};

struct Dwell {
  double seconds;
  std::uint32_t line;
};

// M0 (optional false) or M1 (optional true): wait for the operator. M6 waits too, its `text`
// the tool change; a message ((MSG,...)) is told the operator and does not wait.
struct OperatorPause {
  bool optional;
  std::uint32_t line;
  std::string text{};
  bool waits = true;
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

} // namespace gcode
