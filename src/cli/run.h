// run.h - carries out a parsed kdx620ctl invocation.
#pragma once

#include "arguments.h"
#include "exit_codes.h"

namespace cli {

// Runs the command: start-up as the window's, the command, shut-down; on the simulated board
// the last line on stdout is the board's state. Returns the exit code.
int Run(const Invocation &invocation);

} // namespace cli
