// run.cpp - kdx620ctl's commands on the driver: the window's start-up and shut-down around
// each, the stop signals, scripts, and the board's state at the end.
#include "run.h"

#include "board_commands.h"
#include "latency.h"
#include "profile.h"
#include "script.h"

#include "commands/commands.h"
#include "commands/stop_signals.h"
#include "lpt/lpt.h"
#include "platform/port_address.h"
#include "platform/port_io.h"
#include "platform/sim_backend.h"

#include <cstdio>
#include <functional>

namespace cli {
namespace {

// The backend asked for, told what the board's data lines carry.
bool SelectBackend(const GlobalOptions &global) {
  const auto selected =
      platform::selectPortBackend(platform::chosenPortBackendName(global.io), global.outputMode);
  if (!selected) {
    std::fprintf(stderr, "kdx620ctl: %s\n", selected.why().c_str());
  }
  return static_cast<bool>(selected);
}

void PrintSimLine() {
  if (const platform::SimBoard *board = platform::activeSimBoard()) {
    std::printf("sim: x=%lld y=%lld z=%lld lost=%u\n", static_cast<long long>(board->position(0)),
                static_cast<long long>(board->position(1)),
                static_cast<long long>(board->position(2)), board->lostSteps());
  }
  std::fflush(stdout);
}

// One command on a started board; profile and latency need none.
int RunBody(const GlobalOptions &global, const CommandArgs &command) {
  return std::visit(
      [&](const auto &args) -> int {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, MoveArgs>) {
          return RunMove(global, args);
        } else if constexpr (std::is_same_v<Args, HomeArgs>) {
          return RunHome(global, args);
        } else if constexpr (std::is_same_v<Args, OutputArgs>) {
          return RunOutput(global, args);
        } else if constexpr (std::is_same_v<Args, InputsArgs>) {
          return RunInputs();
        } else if constexpr (std::is_same_v<Args, PortArgs>) {
          return RunPort(global, args);
        } else if constexpr (std::is_same_v<Args, ProfileArgs>) {
          return RunProfile(args);
        } else if constexpr (std::is_same_v<Args, LatencyArgs>) {
          return RunLatency(args.seconds);
        } else {
          std::fprintf(stderr, "kdx620ctl: a script cannot run another script\n");
          return kExitUsage;
        }
      },
      command);
}

// The start-up, the body when the start-up reached the board, and the shut-down. A command
// that went on as the window's would (no port at the address, say: the driver told it in its
// error box) or whose board's log could not be written did not do all it said: its exit status
// must not say that it worked.
int RunOnBoard(const GlobalOptions &global, const std::function<int()> &body) {
  if (!SelectBackend(global)) {
    return kExitUsage;
  }
  if (!commands::StartUp(StartUpSettingsOf(global))) {
    return kExitFailure;
  }
  const int code = platform::portInForce() ? body() : kExitFailure;
  lpt::LptClose();
  PrintSimLine();
  return code == kExitOk && !platform::lastPortShutdown() ? kExitFailure : code;
}

int RunScript(const GlobalOptions &global, const ScriptArgs &script) {
  const auto lines = ReadScript(global, script);
  if (!lines) {
    return kExitUsage;
  }
  return RunOnBoard(global, [&] {
    for (std::size_t at = 0; at < lines->size(); ++at) {
      const ScriptLine &line = (*lines)[at];
      if (const int code = RunBody(global, line.command); code != kExitOk) {
        std::fprintf(stderr, "kdx620ctl: %s stopped at line %d: %s\n", script.file.c_str(),
                     line.number, Printable(line.text).c_str());
        return code;
      }
      if (at + 1 < lines->size()) {
        PrintSimLine(); // the last one follows the shut-down
      }
    }
    return kExitOk;
  });
}

} // namespace

int Run(const Invocation &invocation) {
  const GlobalOptions &global = invocation.global;
  commands::InstallStopSignals({.feedHold = true});
  if (const auto *script = std::get_if<ScriptArgs>(&invocation.command)) {
    return RunScript(global, *script);
  }
  if (!UsesTheBoard(invocation.command)) {
    if (!SelectBackend(global)) {
      return kExitUsage;
    }
    const int code = RunBody(global, invocation.command);
    PrintSimLine();
    return code;
  }
  return RunOnBoard(global, [&] { return RunBody(global, invocation.command); });
}

} // namespace cli
