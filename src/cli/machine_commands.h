// machine_commands.h - kdx620ctl's commands in machine terms: goto a position in mm, and the
// status of what is kept of the board.
#pragma once

#include "arguments.h"
#include "session.h"

namespace cli {

int RunGoto(Session &session, const GotoArgs &args);
// What goto can tell before the board starts up: exit code 0, or the refusal told.
int PrecheckGoto(Session &session, const GotoArgs &args);
int RunStatus(Session &session, const StatusArgs &args);

// The machine file the command needs, or the message that says how to give one (false).
bool HasMachine(const Session &session, const char *command);

// The refusal of a command in machine terms, told ("COMMAND: why; nothing moved") with exit 2.
int RefuseMachineCommand(const char *command, const machine::Answer &answer);

} // namespace cli
