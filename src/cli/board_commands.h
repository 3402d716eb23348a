// board_commands.h - kdx620ctl's commands that drive the board: move, home, output, inputs.
#pragma once

#include "arguments.h"
#include "session.h"

namespace cli {

// Each returns the exit code; they run between the start-up and the shut-down.
int RunMove(Session &session, const MoveArgs &move);
// A vector move with the feed hold, the board's output mode and the timing report.
int RunVectorMove(Session &session, lptt::VektorfahrtRequest request);
int RunHome(Session &session, const HomeArgs &home);
int RunOutput(Session &session, const OutputArgs &output);
int RunInputs();
int RunPort(Session &session, const PortArgs &port);

} // namespace cli
