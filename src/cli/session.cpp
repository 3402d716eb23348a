// session.cpp - kdx620ctl's options turned into a controller, and the terminal's side of its
// operations.
#include "session.h"

#include "progress.h"
#include "run.h"

#include "commands/stop_signals.h"
#include "platform/port_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace cli {
namespace {

constexpr int kLookMs = 100;

void DrainStopSignals() {
  char bytes[16];
  while (::read(commands::StopSignalDescriptor(), bytes, sizeof bytes) > 0) {
  }
}

// An operator's pause: Enter on the terminal goes on, a stop signal ends it. Without a terminal
// nobody can go on: false, told.
bool OperatorGoesOn(std::uint32_t line, const std::string &text, bool &noTerminal) {
  const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  noTerminal = terminal < 0;
  if (noTerminal) {
    std::fprintf(stderr, "kdx620ctl: pause (%s) at line %u, and no terminal to go on from\n",
                 text.empty() ? "M0/M1" : text.c_str(), line);
    return false;
  }
  const std::string prompt = "kdx620ctl: pause at line " + std::to_string(line) +
                             ": the motors hold; " + (text.empty() ? "Enter goes on" : text) +
                             ", Ctrl-C stops\n";
  [[maybe_unused]] const ssize_t written = ::write(terminal, prompt.data(), prompt.size());
  bool goOn = false;
  while (commands::StopSignal() == 0) {
    pollfd waiting{terminal, POLLIN, 0};
    if (::poll(&waiting, 1, kLookMs) > 0) {
      char key = 0;
      goOn = ::read(terminal, &key, 1) == 1;
      if (!goOn || key == '\n') {
        break;
      }
    }
  }
  ::close(terminal);
  return goOn && commands::StopSignal() == 0;
}

// After a feed hold: the process stops until fg; false when a stop signal came meanwhile.
bool ContinuedAfterHold(const std::string &what) {
  if (what == "job") {
    std::fprintf(stderr, "kdx620ctl: job held; the motors hold their position; fg goes on\n");
  } else {
    std::fprintf(stderr, "kdx620ctl: held (%s); the motors hold their position; fg continues\n",
                 what.c_str());
  }
  std::fflush(stderr);
  commands::SuspendForHold();
  if (commands::StopSignal() != 0) {
    return false;
  }
  if (what != "job") {
    std::fputs("kdx620ctl: continuing\n", stderr);
  }
  return true;
}

} // namespace

void Tell(const std::string &text) {
  std::fprintf(stderr, "kdx620ctl: %s\n", text.c_str());
}

platform::Result<std::optional<job::MachineConfig>> LoadMachine(const GlobalOptions &global) {
  return machine::LoadMachine(global.machineFile, global.board.fullStep);
}

commands::StartUpSettings StartUpSettingsOf(const BoardOptions &board,
                                            const std::optional<job::MachineConfig> &machine) {
  commands::StartUpSettings settings;
  commands::PortChoice port;
  bool fullStep = false;
  bool lowActive = false;
  bool threeLines = false;
  if (machine) {
    const job::BoardConfig &fromFile = machine->board;
    port = commands::ParsePortChoice(fromFile.port).value_or(port);
    fullStep = fromFile.stepMode == job::StepMode::Full;
    settings.levelItem = commands::HoldingItemOf(fromFile.holdingPercent);
    lowActive = fromFile.reference == job::ReferenceLevel::Low;
    threeLines = fromFile.referenceLines == job::ReferenceLines::Three;
    settings.outputMode = fromFile.output;
  }
  port = board.port.value_or(port);
  settings.portItem = port.item;
  settings.freeAddress = port.freeAddress;
  settings.stepMode = board.fullStep.value_or(fullStep) ? 1 : 0;
  settings.levelItem = board.holdLevelItem.value_or(settings.levelItem);
  settings.lowActive = board.lowActive.value_or(lowActive);
  settings.threeReferenceLines = board.threeLines.value_or(threeLines);
  settings.outputMode = board.outputMode.value_or(settings.outputMode);
  return settings;
}

Session::Session(GlobalOptions global, std::optional<job::MachineConfig> machine)
    : global_(std::move(global)), machine_(std::move(machine)),
      settings_(StartUpSettingsOf(global_.board, machine_)) {}

bool Session::selectBackend() {
  const auto selected = platform::selectPortBackend(platform::chosenPortBackendName(global_.io),
                                                    settings_.outputMode);
  if (!selected) {
    Tell(selected.why());
    return false;
  }
  controller_ = std::make_unique<machine::Controller>(
      machine::BoardSetup{machine_, settings_, global_.fresh, Tell});
  return true;
}

bool Session::startUp() {
  return controller_->open();
}

int Session::shutDown(int code) {
  const auto closed = controller_->close();
  if (!closed) {
    Tell(closed.why());
  }
  return code == kExitOk && !closed ? kExitFailure : code;
}

machine::Finished Session::await(const std::function<std::string()> &progress) {
  pauseUnanswered_ = false;
  const bool drawn = ProgressWanted(global_.quiet) && progress;
  std::optional<ProgressLine> line;
  line.emplace(drawn, progress);
  bool stopGiven = false;
  for (;;) {
    if (commands::StopSignal() != 0 && !stopGiven) {
      controller_->stop();
      stopGiven = true;
    }
    pollfd looks[2] = {{controller_->eventDescriptor(), POLLIN, 0},
                       {commands::StopSignalDescriptor(), POLLIN, 0}};
    ::poll(looks, commands::StopSignalDescriptor() >= 0 ? 2 : 1, kLookMs);
    if (looks[1].revents != 0) {
      DrainStopSignals();
    }
    for (machine::Event &event : controller_->takeEvents()) {
      if (event.kind == machine::Event::Kind::finished) {
        return std::move(event.finished);
      }
      line.reset(); // nothing draws over what the operator must read
      answer(event);
      line.emplace(drawn, progress);
    }
  }
}

void Session::answer(const machine::Event &event) {
  switch (event.kind) {
  case machine::Event::Kind::waitingForE1:
    if (isatty(STDERR_FILENO) != 0) {
      std::fprintf(stderr, "%s\n", event.text.c_str());
    }
    break;
  case machine::Event::Kind::held:
    if (ContinuedAfterHold(event.text)) {
      controller_->resume();
    } else {
      controller_->stop();
    }
    break;
  case machine::Event::Kind::pause:
    if (OperatorGoesOn(event.line, event.text, pauseUnanswered_)) {
      controller_->resume();
    } else {
      controller_->stop();
    }
    break;
  case machine::Event::Kind::message:
    std::fprintf(stderr, "kdx620ctl: message: %s\n", event.text.c_str());
    break;
  default:
    Tell(event.text);
    break;
  }
}

} // namespace cli
