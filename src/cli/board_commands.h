// board_commands.h - kdx620ctl's commands in steps on the started board: move, home, output,
// inputs and port, on the controller; what each did, and its exit code.
#pragma once

#include "arguments.h"
#include "session.h"

namespace cli {

int RunMove(Session &session, const MoveArgs &move);
int RunHome(Session &session, const HomeArgs &home);
int RunOutput(Session &session, const OutputArgs &output);
int RunInputs(Session &session);
int RunPort(Session &session, const PortArgs &port);

// What a vector move the controller ran did (move, goto): its exit code, with the steps made and
// the timing printed.
int ReportVectorMove(const machine::Finished &finished, const lptt::VektorfahrtRequest &request);

// Progress while a move runs: a bar once the move takes a second or more.
std::function<std::string()> MoveProgress(const lptt::VektorfahrtRequest &request);

} // namespace cli
