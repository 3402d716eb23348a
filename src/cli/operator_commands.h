// operator_commands.h - kdx620ctl zero and jog: the work zero where the axes stand, and jogging
// in millimetres by an increment or by keys on the terminal, between jobs and at a job's pause.
#pragma once

#include "arguments.h"
#include "session.h"

#include <optional>
#include <string>

namespace cli {

// A program's pause answered on the terminal (/dev/tty): Enter goes on, Esc or Ctrl-C stops;
// where the pause takes operations, the jog keys jog and x, y, z make the work zero of that axis
// where it stands (a tool change: jog up, change the tool, touch off Z, go on).
PauseAnswer AnswerPause(Session &session, const machine::Event &pause);

// Whether a command in millimetres may run: a machine file and every axis known, told if not.
bool MayRunInMillimetres(Session &session, const char *command);

// The axes named take the value where they stand, in the active work coordinate system (kept
// between commands as every offset is); prints both positions.
int RunZero(Session &session, const ZeroArgs &args);

// Moves down the axis until the probe touches, backs off, and with a plate's thickness makes the
// touch the axis's work zero on that plate; prints where it touched and both positions.
int RunProbe(Session &session, const ProbeArgs &args);

// Whether a jog may start: a machine file, a known position, and for keys a terminal; told if not.
bool JogMayRun(Session &session, const JogArgs &args);
// One increment, stopped at a soft limit with a message; or keys on the terminal: arrows for x and
// y, Page Up/Down for z, steps of 0.01 to 10 mm or continuous while a key is held.
int RunJog(Session &session, const JogArgs &args);

} // namespace cli
