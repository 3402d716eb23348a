// job_command.h - kdx620ctl job and mdi: G-code programs, streams and blocks on the controller.
#pragma once

#include "arguments.h"
#include "session.h"

namespace cli {

// Parses and plans the whole program first (nothing moves before it is known good: its lines,
// the soft limits, a known position), then runs it on one worker; prints the line it reached
// and where the axes stand. Returns the exit code.
int RunJob(Session &session, const JobArgs &args);

// Reads G-code blocks from the standard input (a prompt on a terminal) and runs each as it comes,
// as the next block of the same modal state; a refused block is told and changes nothing, and
// the next one runs. Exit code 2 when any block was refused.
int RunMdi(Session &session, const MdiArgs &args);

} // namespace cli
