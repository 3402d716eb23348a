// machine_commands.cpp - goto and status: the machine's coordinates, soft limits and state.
#include "machine_commands.h"

#include "board_commands.h"
#include "exit_codes.h"

#include "commands/commands.h"
#include "commands/stop_signals.h"
#include "gcode/interpreter.h"
#include "platform/port_address.h"
#include "platform/port_io.h"
#include "platform/sim_backend.h"

#include "machine_templates.h"

#include "platform/files.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include <cstdio>

namespace cli {
namespace {

namespace fs = std::filesystem;

// Indices 0, 1 and 2 name x, y and z in both the printed lines and the JSON keys.
constexpr const char *kAxisNames[] = {"x", "y", "z"};

// Converts the axis's kept step count using the machine file's steps per mm. A machine file must
// be loaded, so callers check session.machine() first.
double MillimetresOf(const Session &session, const config::BoardState &state, std::size_t axis) {
  return gcode::MillimetresOf(session.machine()->axes[axis].stepsPerMm, state.axes[axis].steps);
}

// The machine position less every offset in force, in the three parts they come from.
gcode::Vec3 WorkPosition(const Session &session, const config::BoardState &state,
                         const gcode::ModalState &modal) {
  // For example, with machine x at 110 mm and a combined x offset of 100 mm, work x is 10 mm.
  return {MillimetresOf(session, state, 0) - modal.offset.x,
          MillimetresOf(session, state, 1) - modal.offset.y,
          MillimetresOf(session, state, 2) - modal.offset.z};
}

// The modal state is rebuilt from the kept G-code state. The tool length is printed as 0 when tool
// length compensation is off, matching the JSON.
void PrintWorkPosition(const Session &session, const config::BoardState &state) {
  const gcode::ModalState modal = gcode::KeptModalState(state.gcode);
  const gcode::Vec3 work = WorkPosition(session, state, modal);
  std::printf("work: %.4f %.4f %.4f mm in %s (offset %.4f %.4f %.4f, G92 %.4f %.4f %.4f, tool "
              "%d length %.4f mm)\n",
              work.x, work.y, work.z, gcode::CoordinateSystemName(modal.coordinateSystem).c_str(),
              modal.workOffset.x, modal.workOffset.y, modal.workOffset.z, modal.axisOffset.x,
              modal.axisOffset.y, modal.axisOffset.z, modal.tool,
              modal.toolLengthOn ? modal.toolLengthMm : 0.0);
}

nlohmann::json Triple(const gcode::Vec3 &point) {
  return nlohmann::json::array({point.x, point.y, point.z});
}

// A step mode of 0 is shown as half step. Pin 14 and each axis's phase are shown as not known
// unless the phases are known. Millimetres appear only with a machine file.
void PrintStatus(const Session &session, std::uint16_t address, const config::BoardState &state) {
  std::printf("port: %s %s, %s step, holding %s, %s, pin 14 %s\n",
              std::string(platform::portBackend()->name()).c_str(),
              platform::hexAddress(address).c_str(), state.stepMode == 0 ? "half" : "full",
              std::to_string(commands::HoldingPercentOf(state.holdingItem)).c_str(),
              state.outputMode == platform::OutputMode::phaseLatches ? "phase latches"
                                                                     : "clock/direction",
              !state.phasesKnown      ? "not known"
              : state.pin14Level != 0 ? "high (set)"
                                      : "low (reset)");
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const config::AxisPosition &position = state.axes[axis];
    std::string mm;
    if (session.machine()) {
      char text[48];
      std::snprintf(text, sizeof text, " (%.4f mm)", MillimetresOf(session, state, axis));
      mm = text;
    }
    std::printf("%s: %lld steps%s, %s, phase %s\n", kAxisNames[axis],
                static_cast<long long>(position.steps), mm.c_str(),
                position.known ? "known" : "not known",
                state.phasesKnown ? std::to_string(state.phaseIndex[axis]).c_str() : "unknown");
  }
  if (session.machine()) {
    PrintWorkPosition(session, state);
  }
}

// The fields mirror PrintStatus. When nothing is kept, only the backend, the port, "kept": false
// and any sim entry are written. Each axis's phase is written whatever `phases_known` says, so a
// reader must check that flag.
nlohmann::json StatusJson(const Session &session, std::uint16_t address,
                          const std::optional<config::BoardState> &state) {
  nlohmann::json json = {{"backend", std::string(platform::portBackend()->name())},
                         {"port", platform::hexAddress(address)},
                         {"kept", state.has_value()}};
  // On the simulated board, its motors, which the other commands print as the line "sim: ...".
  if (const platform::SimBoard *board = platform::activeSimBoard()) {
    json["sim"] = {{"x", board->position(0)},
                   {"y", board->position(1)},
                   {"z", board->position(2)},
                   {"lost", board->lostSteps()}};
  }
  if (!state) {
    return json;
  }
  json["step_mode"] = state->stepMode == 0 ? "half" : "full";
  json["holding_percent"] = commands::HoldingPercentOf(state->holdingItem);
  json["output"] = state->outputMode == platform::OutputMode::phaseLatches ? "phase" : "clockdir";
  json["pin14"] = !state->phasesKnown ? "unknown" : state->pin14Level != 0 ? "high" : "low";
  json["phases_known"] = state->phasesKnown;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    nlohmann::json one = {{"steps", state->axes[axis].steps},
                          {"known", state->axes[axis].known},
                          {"phase", state->phaseIndex[axis]}};
    if (session.machine()) {
      one["mm"] = MillimetresOf(session, *state, axis);
    }
    json[kAxisNames[axis]] = one;
  }
  if (session.machine()) {
    const gcode::ModalState modal = gcode::KeptModalState(state->gcode);
    json["work_mm"] = Triple(WorkPosition(session, *state, modal));
    json["coordinate_system"] = gcode::CoordinateSystemName(modal.coordinateSystem);
    json["work_offset_mm"] = Triple(modal.workOffset);
    json["g92_offset_mm"] = Triple(modal.axisOffset);
    json["tool"] = modal.tool;
    json["tool_length_mm"] = modal.toolLengthOn ? modal.toolLengthMm : 0.0;
    json["offset_mm"] = Triple(modal.offset);
  }
  return json;
}

} // namespace

// Checks that a machine file is loaded; when it is not, it prints every place one can come from
// and returns false.
bool HasMachine(const Session &session, const char *command) {
  if (!session.machine()) {
    std::fprintf(stderr,
                 "kdx620ctl: %s works in millimetres and needs a machine file: --machine FILE, "
                 "KDX620_MACHINE, or ~/.config/kdx620/machine.toml\n",
                 command);
    return false;
  }
  return true;
}

std::string MmText(const gcode::Vec3 &at) {
  char text[96];
  std::snprintf(text, sizeof text, "%.3f %.3f %.3f", at.x, at.y, at.z);
  return text;
}

// "work 10.000 5.000 -1.000, machine 110.000 55.000 9.000 mm": where the axes stand now.
std::string PositionText(const machine::Status &status) {
  return "work " + MmText(status.workMm) + ", machine " + MmText(status.machineMm) + " mm";
}

// Blocks until the operation ends. The end message is told only when there is one, but the
// position is printed whatever the outcome.
int AwaitAndTellPosition(Session &session) {
  const machine::Finished finished = session.await();
  if (!finished.message.empty()) {
    Tell(finished.message);
  }
  std::printf("%s\n", PositionText(session.controller().status()).c_str());
  return ExitCodeOf(session, finished);
}

// A stop after an unanswered pause, with no stop signal behind it, counts as a failure rather than
// an operator stop. `failed`, and any outcome not listed, gives kExitFailure.
int ExitCodeOf(const Session &session, const machine::Finished &finished) {
  switch (finished.outcome) {
  case machine::Outcome::done:
    return kExitOk;
  case machine::Outcome::inputStopped:
    return kExitInputStop;
  case machine::Outcome::stopped:
    return session.pauseUnanswered() && commands::StopSignal() == 0 ? kExitFailure : kExitStopped;
  case machine::Outcome::failed:
    break;
  }
  return kExitFailure;
}

// All three axes must be known; a single unknown axis refuses the command.
bool PositionKnown(Session &session) {
  const machine::Status status = session.controller().status();
  if (status.known[0] && status.known[1] && status.known[2]) {
    return true;
  }
  Tell("the machine position is not known: home the machine (kdx620ctl home all), or declare "
       "where it stands with --here X Y Z (mm); nothing moved");
  return false;
}

// An unknown position gets its own message, which points to homing and leaves out the command
// name. Every refusal returns kExitUsage.
int RefuseMachineCommand(const char *command, const machine::Answer &answer) {
  switch (answer.refusal) {
  case machine::Refusal::positionUnknown:
    std::fprintf(stderr, "kdx620ctl: the machine position is not known: home the machine first "
                         "(kdx620ctl home all)\n");
    break;
  default:
    std::fprintf(stderr, "kdx620ctl: %s: %s; nothing moved\n", command, answer.text.c_str());
    break;
  }
  return kExitUsage;
}

// goTo fills `request`, which then drives both the progress bar and the final report.
int RunGoto(Session &session, const GotoArgs &args) {
  if (!HasMachine(session, "goto")) {
    return kExitUsage;
  }
  const gcode::Vec3 target{args.target.x, args.target.y, args.target.z};
  lptt::VektorfahrtRequest request;
  platform::probeRealTime(); // its notice comes before any progress bar
  const machine::Answer answer = session.controller().goTo(target, args.feed, &request);
  if (!answer) {
    return RefuseMachineCommand("goto", answer);
  }
  return ReportVectorMove(session.await(MoveProgress(request)), request);
}

// The kept state is read first so that checkGoTo judges the target against the stored position.
// Nothing is started on the board.
int PrecheckGoto(Session &session, const GotoArgs &args) {
  if (!HasMachine(session, "goto")) {
    return kExitUsage;
  }
  session.controller().readKeptState();
  const machine::Answer answer =
      session.controller().checkGoTo({args.target.x, args.target.y, args.target.z}, args.feed);
  return answer ? kExitOk : RefuseMachineCommand("goto", answer);
}

// The path comes from the arguments, or from the user's default when none is given. An error while
// checking whether the file exists is treated as the file not being there. The file is written
// atomically.
int RunInitMachine(const InitMachineArgs &args) {
  const std::optional<std::filesystem::path> file =
      args.file.empty() ? machine::UsersMachineFilePath()
                        : std::optional<std::filesystem::path>(args.file);
  if (!file) {
    Tell("init-machine: neither XDG_CONFIG_HOME nor HOME is set: name the file");
    return kExitUsage;
  }
  std::error_code error;
  if (fs::exists(*file, error) && !args.force) {
    Tell("init-machine: " + file->string() + " is there already; kept (--force replaces it)");
    return kExitUsage;
  }
  if (file->has_parent_path()) {
    fs::create_directories(file->parent_path(), error);
  }
  const char *text = args.engraver ? kEngraverMachine : kRouterMachine;
  if (const auto written = platform::WriteFileAtomically(*file, text); !written) {
    Tell("init-machine: " + written.why());
    return kExitFailure;
  }
  std::printf("wrote %s: a small %s's settings; change what differs on your machine (the keys "
              "are explained in kdx620ctl(1))\n",
              file->c_str(), args.engraver ? "engraver" : "router");
  return kExitOk;
}

// If the kept state cannot be read, that is a failure. JSON is printed even when nothing is kept
// yet, with "kept" set to false, while the text form says so in a sentence.
int RunStatus(Session &session, const StatusArgs &args) {
  const auto kept = session.controller().keptState();
  if (!kept) {
    std::fprintf(stderr, "kdx620ctl: %s\n", kept.why().c_str());
    return kExitFailure;
  }
  const std::uint16_t address = session.controller().address();
  if (args.json) {
    std::printf("%s\n", StatusJson(session, address, kept.value()).dump().c_str());
    return kExitOk;
  }
  if (!kept.value()) {
    std::printf("nothing is kept of %s port %s yet\n",
                std::string(platform::portBackend()->name()).c_str(),
                platform::hexAddress(address).c_str());
    return kExitOk;
  }
  PrintStatus(session, address, *kept.value());
  return kExitOk;
}

} // namespace cli
