// board_commands.h - kdx620ctl's commands that drive the board: move, home, output, inputs.
#pragma once

#include "arguments.h"

namespace cli {

// The start-up the options ask for.
commands::StartUpSettings StartUpSettingsOf(const GlobalOptions &global);

// Each returns the exit code; they run between the start-up and the shut-down.
int RunMove(const GlobalOptions &global, const MoveArgs &move);
int RunHome(const GlobalOptions &global, const HomeArgs &home);
int RunOutput(const GlobalOptions &global, const OutputArgs &output);
int RunInputs();
int RunPort(const GlobalOptions &global, const PortArgs &port);

} // namespace cli
