// machine_commands.h - kdx620ctl's commands in machine terms: goto a position in mm, and the
// status of what is kept of the board.
#pragma once

#include "arguments.h"
#include "session.h"

#include "job/segments.h"

#include <optional>
#include <string>

namespace cli {

int RunGoto(Session &session, const GotoArgs &args);
int RunStatus(Session &session, const StatusArgs &args);

// The machine file the command needs, or the message that says how to give one.
const job::MachineConfig *MachineFor(const Session &session, const char *command);

// Where the axes stand, when every one is known; otherwise the message that says how to make it
// known.
std::optional<job::StepPoint> KnownPosition(const Session &session);

} // namespace cli
