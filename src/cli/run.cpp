// run.cpp - kdx620ctl's commands on the driver: the window's start-up and shut-down around
// each, with the board's state kept between commands; the stop signals, scripts, and the
// board's state at the end.
#include "run.h"

#include "board_commands.h"
#include "job_command.h"
#include "latency.h"
#include "machine_commands.h"
#include "operator_commands.h"
#include "profile.h"
#include "script.h"
#include "serve_command.h"
#include "session.h"

#include "commands/stop_signals.h"
#include "platform/port_io.h"
#include "platform/sim_backend.h"

#include <cstdio>
#include <functional>

namespace cli {
namespace {

void PrintSimLine() {
  if (const platform::SimBoard *board = platform::activeSimBoard()) {
    std::printf("sim: x=%lld y=%lld z=%lld lost=%u\n", static_cast<long long>(board->position(0)),
                static_cast<long long>(board->position(1)),
                static_cast<long long>(board->position(2)), board->lostSteps());
  }
  std::fflush(stdout);
}

// Whether the board's state follows the command's output as a line of its own; JSON carries it
// inside, so that the output stays one JSON object.
bool EndsWithSimLine(const CommandArgs &command) {
  const auto *status = std::get_if<StatusArgs>(&command);
  return status == nullptr || !status->json;
}

// One command; profile, latency, status and a job's dry run need no start-up.
int RunBody(Session &session, const CommandArgs &command) {
  return std::visit(
      [&](const auto &args) -> int {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, MoveArgs>) {
          return RunMove(session, args);
        } else if constexpr (std::is_same_v<Args, HomeArgs>) {
          return RunHome(session, args);
        } else if constexpr (std::is_same_v<Args, OutputArgs>) {
          return RunOutput(session, args);
        } else if constexpr (std::is_same_v<Args, InputsArgs>) {
          return RunInputs(session);
        } else if constexpr (std::is_same_v<Args, PortArgs>) {
          return RunPort(session, args);
        } else if constexpr (std::is_same_v<Args, ProfileArgs>) {
          return RunProfile(args);
        } else if constexpr (std::is_same_v<Args, LatencyArgs>) {
          return RunLatency(args.seconds);
        } else if constexpr (std::is_same_v<Args, GotoArgs>) {
          return RunGoto(session, args);
        } else if constexpr (std::is_same_v<Args, StatusArgs>) {
          return RunStatus(session, args);
        } else if constexpr (std::is_same_v<Args, JobArgs>) {
          return RunJob(session, args);
        } else if constexpr (std::is_same_v<Args, MdiArgs>) {
          return RunMdi(session, args);
        } else if constexpr (std::is_same_v<Args, ZeroArgs>) {
          return RunZero(session, args);
        } else if constexpr (std::is_same_v<Args, JogArgs>) {
          return RunJog(session, args);
        } else if constexpr (std::is_same_v<Args, ProbeArgs>) {
          return RunProbe(session, args);
        } else if constexpr (std::is_same_v<Args, InitMachineArgs>) {
          return RunInitMachine(args); // within a script
        } else if constexpr (std::is_same_v<Args, ServeArgs>) {
          return RunServe(session, args);
        } else {
          std::fprintf(stderr, "kdx620ctl: a script cannot run another script\n");
          return kExitUsage;
        }
      },
      command);
}

// The start-up, the body when the start-up reached the board, and the shut-down, which keeps
// the board's state. A command that went on as the window's would (no port at the address, say:
// the driver told it in its error box), or whose state or board's log could not be written, did
// not do all it said: its exit status must not say that it worked.
int RunOnBoard(Session &session, const std::function<int()> &body) {
  if (!session.startUp()) {
    return kExitFailure;
  }
  const int code = platform::portInForce() ? body() : kExitFailure;
  const int kept = session.shutDown(code);
  PrintSimLine();
  return kept;
}

int RunScript(Session &session, const ScriptArgs &script) {
  const auto lines = ReadScript(session.global(), script);
  if (!lines) {
    return kExitUsage;
  }
  return RunOnBoard(session, [&] {
    for (std::size_t at = 0; at < lines->size(); ++at) {
      const ScriptLine &line = (*lines)[at];
      if (const int code = RunBody(session, line.command); code != kExitOk) {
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

// A command that will be refused for its input is refused before the start-up latches anything:
// what can be checked without the board is, first.
int RunChecked(Session &session, const CommandArgs &command) {
  const auto refused = [](int code) {
    PrintSimLine();
    return code;
  };
  if (const auto *job = std::get_if<JobArgs>(&command)) {
    auto prepared = PrepareJob(session, *job);
    if (const int *code = std::get_if<int>(&prepared)) {
      return refused(*code);
    }
    return RunOnBoard(session,
                      [&] { return RunJob(session, *job, std::get<PreparedJob>(prepared)); });
  }
  if (const auto *go = std::get_if<GotoArgs>(&command)) {
    if (const int code = PrecheckGoto(session, *go); code != kExitOk) {
      return refused(code);
    }
  }
  if (const auto *mdi = std::get_if<MdiArgs>(&command); mdi && !MdiMayRun(session, *mdi)) {
    return refused(kExitUsage);
  }
  if (const auto *jog = std::get_if<JogArgs>(&command); jog && !JogMayRun(session, *jog)) {
    return refused(kExitUsage);
  }
  if (std::holds_alternative<ZeroArgs>(command) && !MayRunInMillimetres(session, "zero")) {
    return refused(kExitUsage);
  }
  if (std::holds_alternative<ProbeArgs>(command) && !MayRunInMillimetres(session, "probe")) {
    return refused(kExitUsage);
  }
  if (std::holds_alternative<ServeArgs>(command) && !HasMachine(session, "serve")) {
    return refused(kExitUsage);
  }
  return RunOnBoard(session, [&] { return RunBody(session, command); });
}

} // namespace

int Run(const Invocation &invocation) {
  if (const auto *init = std::get_if<InitMachineArgs>(&invocation.command)) {
    return RunInitMachine(*init); // before any machine file is read: it may be what is mended
  }
  commands::InstallStopSignals({.feedHold = true});
  auto machine = LoadMachine(invocation.global);
  if (!machine) {
    std::fprintf(stderr, "kdx620ctl: %s\n", machine.why().c_str());
    return kExitUsage;
  }
  Session session(invocation.global, std::move(machine.value()), AnswerPause);
  if (!session.selectBackend()) {
    return kExitUsage;
  }
  if (const auto *script = std::get_if<ScriptArgs>(&invocation.command)) {
    return RunScript(session, *script);
  }
  if (!UsesTheBoard(invocation.command)) {
    const int code = RunBody(session, invocation.command);
    if (EndsWithSimLine(invocation.command)) {
      PrintSimLine();
    }
    return code;
  }
  return RunChecked(session, invocation.command);
}

} // namespace cli
