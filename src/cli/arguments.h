// arguments.h - kdx620ctl's command line: global options and one command, parsed strictly.
#pragma once

#include "commands/commands.h"
#include "lptt/lptt.h"
#include "platform/port_io.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cli {

struct GlobalOptions {
  std::optional<std::string> io; // backend; unset: KDX620_IO or sim
  commands::PortChoice port;     // default: the free address 0xdf88
  bool fullStep = false;
  int holdLevelItem = 1; // 0 " 0%", 1 " 20%", 2 " 60%"
  bool lowActive = false;
  bool threeLines = false; // reference input on status lines 5, 6, 7
  bool waitForE1 = false;
  // What the board's data lines carry, for every command: latch bytes, or clock and direction.
  platform::OutputMode outputMode = platform::OutputMode::phaseLatches;
  bool quiet = false;
};

// The command line builds the driver's requests directly; the board's output mode is the
// global one.
struct MoveArgs {
  lptt::VektorfahrtRequest request{platform::OutputMode::phaseLatches, 0, 0, 0, 200, 600, 100};
};

struct HomeArgs {
  char axis = 'x'; // 'x', 'y', 'z', or 'a' for all (z, x, y)
  // The run of each axis; its axis is set per run.
  lptt::ReferenzfahrtRequest request{platform::OutputMode::phaseLatches, 'x', 25, 200, 500, 100};
};

struct OutputArgs {
  bool set = false;
};

struct InputsArgs {};

// Another port mid-run, as the window's port choice: lpt1, lpt2 or an address.
struct PortArgs {
  commands::PortChoice port;
};

struct ProfileArgs {
  MoveArgs move;
  std::string plotFile; // empty: no plot
  bool run = false;     // also run it on the simulated board and plot what happened
};

struct LatencyArgs {
  double seconds = 10;
};

struct ScriptArgs {
  std::string file; // "-" reads standard input
};

using CommandArgs = std::variant<MoveArgs, HomeArgs, OutputArgs, InputsArgs, PortArgs, ProfileArgs,
                                 LatencyArgs, ScriptArgs>;

struct Invocation {
  GlobalOptions global;
  CommandArgs command;
};

// A parsed command line, or the text to print and the exit code: 0 for --help, 2 for
// anything malformed or out of range.
struct Parsed {
  std::optional<Invocation> invocation;
  std::string text;
  int exitCode = 0;
};

// Parses the arguments after the program's name.
Parsed ParseArguments(const std::vector<std::string> &arguments);

// Parses one command of a script, words split at blanks, with the script's global options.
Parsed ParseScriptLine(const std::string &line, const GlobalOptions &global);

// Whether a command drives the board (and so needs the start-up and shut-down).
bool UsesTheBoard(const CommandArgs &command);

} // namespace cli
