// profile.h - kdx620ctl profile: the planned move, its plot, and the same move measured on the
// simulated board.
#pragma once

#include "arguments.h"

namespace cli {

// Prints the plan of the move; with a plot file, draws it (with --run, beside what a simulated
// board measured). Returns the exit code; 130 when stopped, with no plot written.
int RunProfile(const ProfileArgs &profile);

} // namespace cli
