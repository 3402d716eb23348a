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
// Writes an example machine file to start from; an existing one is kept unless forced.
int RunInitMachine(const InitMachineArgs &args);

// The machine file the command needs, or the message that says how to give one (false).
bool HasMachine(const Session &session, const char *command);

// "1.000 2.000 -3.000": a position in mm as commands print it.
std::string MmText(const gcode::Vec3 &at);
// "work 10.000 5.000 -1.000, machine 110.000 55.000 9.000 mm": where the axes stand now.
std::string PositionText(const machine::Status &status);
// The exit code an operation's end gives.
int ExitCodeOf(const Session &session, const machine::Finished &finished);
// Waits for the operation under way to end, tells what it said and prints where the axes stand;
// its exit code.
int AwaitAndTellPosition(Session &session);
// Whether every axis's position is known; told, with what to do, when not.
bool PositionKnown(Session &session);

// The refusal of a command in machine terms, told ("COMMAND: why; nothing moved") with exit 2.
int RefuseMachineCommand(const char *command, const machine::Answer &answer);

} // namespace cli
