// job_command.h - kdx620ctl job and mdi: G-code programs, streams and blocks on the controller.
#pragma once

#include "arguments.h"
#include "session.h"

#include <string>
#include <variant>

namespace cli {

// Parses and plans the whole program first (nothing moves before it is known good: its lines,
// the soft limits, a known position), then runs it on one worker; prints the line it reached
// and where the axes stand. Returns the exit code.
int RunJob(Session &session, const JobArgs &args);

// A program read and checked whole, before the board starts up.
struct PreparedJob {
  gcode::ProgramText text{std::string()}; // none for a stream
  machine::ProgramCheck check;
};

// What `job` does before the board starts up, so that a job refused for its input latches
// nothing: the machine file, a known (or declared) position, the whole program checked, its plot
// and dry run. The job to run, or the exit code it ends with.
std::variant<PreparedJob, int> PrepareJob(Session &session, const JobArgs &args);
// Runs a prepared job on the started board.
int RunJob(Session &session, const JobArgs &args, const PreparedJob &prepared);

// Whether MDI may start: a machine file and a known (or declared) position, told if not.
bool MdiMayRun(Session &session, const MdiArgs &args);

// Reads G-code blocks from the standard input (a prompt on a terminal) and runs each as it comes,
// as the next block of the same modal state; a refused block is told and changes nothing, and
// the next one runs. Exit code 2 when any block was refused.
int RunMdi(Session &session, const MdiArgs &args);

} // namespace cli
