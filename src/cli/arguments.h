// arguments.h - kdx620ctl's command line: global options and one command, parsed strictly.
#pragma once

#include "commands/commands.h"
#include "lptt/lptt.h"
#include "platform/port_io.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cli {

// Board settings given on the command line. Each one left unset comes from the machine file,
// else from the window's defaults.
struct BoardOptions {
  std::optional<commands::PortChoice> port;
  std::optional<bool> fullStep;
  std::optional<int> holdLevelItem; // of commands::kHoldingPercents
  std::optional<bool> lowActive;
  std::optional<bool> threeLines; // reference input on status lines 5, 6, 7
  // What the board's data lines carry, for every command: latch bytes, or clock and direction.
  std::optional<platform::OutputMode> outputMode;
};

struct GlobalOptions {
  std::optional<std::string> io; // backend; unset: KDX620_IO or sim
  BoardOptions board;
  std::optional<std::string> machineFile; // unset: KDX620_MACHINE, or the user's machine.toml
  bool fresh = false;                     // start as the window does, whatever was kept
  bool waitForE1 = false;
  bool quiet = false;
};

// The command line builds the driver's request directly; its output mode is the board's, set
// when it runs.
struct MoveArgs {
  lptt::VektorfahrtRequest request{platform::OutputMode::phaseLatches, 0, 0, 0, 200, 600, 100};
};

// A reference run's numbers; each left unset comes from the machine file, else the window's.
struct HomeArgs {
  char axis = 'x'; // 'x', 'y', 'z', or 'a' for all (z, x, y)
  std::optional<std::int32_t> startFreq;
  std::optional<std::int32_t> refFreq;
  std::optional<std::int32_t> refOffset;
  std::optional<std::int32_t> rampenLaenge;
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

// The machine position of each axis, in millimetres: goto's target, job's --here.
struct Millimetres {
  double x = 0, y = 0, z = 0;
};

// A vector move to a machine position, at the rapid speed (or --feed, mm/min).
struct GotoArgs {
  Millimetres target;
  std::optional<double> feed;
};

// What kdx620ctl keeps of the board: positions, phases, pin 14, settings.
struct StatusArgs {
  bool json = false;
};

// A G-code program on the board.
struct JobArgs {
  std::string file; // "-" reads standard input
  bool dryRun = false;
  std::string plotFile;            // empty: no plot
  std::optional<Millimetres> here; // the machine position declared, in mm
  bool exactStop = false;          // one vector move per segment, stopping at each
  bool stream = false;             // run block by block as read, each checked before it is queued
  bool optionalStops = false;      // M1 pauses as M0 does
  std::uint32_t fromLine = 0;      // run from this line, after an approach; 0: from the start
  bool yes = false;                // the approach needs no confirmation
};

// G-code blocks typed at a prompt or piped in, one at a time, the modal state kept between them.
struct MdiArgs {
  std::optional<Millimetres> here; // the machine position declared, in mm
};

// A pseudo-terminal that speaks grbl 1.1's protocol, so that G-code senders drive the machine.
struct ServeArgs {
  std::optional<std::string> link; // the path linked to it; unset: $XDG_RUNTIME_DIR/kdx620/ttyGRBL
};

struct ScriptArgs {
  std::string file; // "-" reads standard input
};

// The axes' present position made `value` in the active work coordinate system: the axes named,
// or all three when none is.
struct ZeroArgs {
  std::array<bool, 3> axes{};
  double value = 0;
};

// Jogging in millimetres: one increment of `distance` along `axis`, or, without an axis, jogging
// by keys on the terminal.
struct JogArgs {
  std::optional<std::size_t> axis;
  double distance = 0;
  std::optional<double> feed; // mm/min; unset: rapid_mm_min
};

// A probing move down the axis (toward its min_mm) until the probe touches, then a back-off;
// with a plate's thickness, the touch sets the axis's work zero.
struct ProbeArgs {
  std::size_t axis = 2;
  double depth = 0;   // mm
  double feed = 60;   // mm/min
  double retract = 2; // mm
  std::optional<double> plate;
};

// A commented machine file to start from, for a router or an engraver: to FILE, else where
// the user's machine file goes; an existing file is kept unless `force`.
struct InitMachineArgs {
  std::string file; // empty: ~/.config/kdx620/machine.toml
  bool engraver = false;
  bool force = false;
};

using CommandArgs = std::variant<MoveArgs, HomeArgs, OutputArgs, InputsArgs, PortArgs, ProfileArgs,
                                 LatencyArgs, GotoArgs, StatusArgs, JobArgs, MdiArgs, ServeArgs,
                                 ScriptArgs, ZeroArgs, JogArgs, ProbeArgs, InitMachineArgs>;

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

// Whether a command drives the board (and so needs the start-up and shut-down); the others
// read what is kept of it at most.
bool UsesTheBoard(const CommandArgs &command);

} // namespace cli
