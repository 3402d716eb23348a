// job_command.h - kdx620ctl job: a G-code program checked whole, then run on the board.
#pragma once

#include "arguments.h"
#include "session.h"

namespace cli {

// Parses and plans the whole program first (nothing moves before it is known good: its lines,
// the soft limits, a known position), then runs it on one worker; prints the line it reached
// and where the axes stand. Returns the exit code.
int RunJob(Session &session, const JobArgs &args);

} // namespace cli
