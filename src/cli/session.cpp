// session.cpp - kdx620ctl's options turned into a controller, and the terminal's side of its
// operations.
#include "session.h"

#include "exit_codes.h"
#include "keys.h"
#include "progress.h"

#include "commands/stop_signals.h"
#include "platform/backend_choice.h"
#include "platform/port_io.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace cli {

namespace {

// poll's timeout, so stop signals and pending work are looked at least every 100 ms even when no
// descriptor wakes.
constexpr int kLookMs = 100;
constexpr int kOverrideKeyStep = 10; // % of the programmed feed, for + and -

// After a feed hold: the process stops until fg; false when a stop signal came meanwhile.
bool ContinuedAfterHold(const std::string &what) {
  // A "job" hold gets its own wording and no "continuing" line afterwards.
  if (what == "job") {
    std::fprintf(stderr, "kdx620ctl: job held; the motors hold their position; fg goes on\n");
  } else {
    std::fprintf(stderr, "kdx620ctl: held (%s); the motors hold their position; fg continues\n",
                 what.c_str());
  }
  // Flushed before the process stops, so the message is on the terminal while it waits for fg.
  std::fflush(stderr);
  commands::SuspendForHold();
  // A stop signal that came while suspended makes the caller stop instead of resume.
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

platform::Result<std::optional<config::MachineConfig>> LoadMachine(const GlobalOptions &global) {
  return machine::LoadMachine(global.machineFile, global.board.fullStep);
}

commands::StartUpSettings StartUpSettingsOf(const BoardOptions &board,
                                            const std::optional<config::MachineConfig> &machine) {
  commands::StartUpSettings settings = machine::StartUpSettingsOf(machine);
  // Each option that is set overrides the machine file's value, and each unset one keeps it. A
  // port option sets both the item and the free address.
  if (board.port) {
    settings.portItem = board.port->item;
    settings.freeAddress = board.port->freeAddress;
  }
  if (board.fullStep) {
    // true becomes 1 (full step) and false becomes 0 (half step).
    settings.stepMode = *board.fullStep ? 1 : 0;
  }
  settings.levelItem = board.holdLevelItem.value_or(settings.levelItem);
  settings.lowActive = board.lowActive.value_or(settings.lowActive);
  settings.threeReferenceLines = board.threeLines.value_or(settings.threeReferenceLines);
  settings.outputMode = board.outputMode.value_or(settings.outputMode);
  return settings;
}

// settings_ reads global_ and machine_, not the moved-from parameters. This is correct only
// because both are declared before settings_.
Session::Session(GlobalOptions global, std::optional<config::MachineConfig> machine,
                 PauseAnswerer answerPause)
    : global_(std::move(global)), machine_(std::move(machine)),
      settings_(StartUpSettingsOf(global_.board, machine_)), answerPause_(std::move(answerPause)) {}

// controller_ exists only after this returns true. controller(), startUp and shutDown dereference
// it, so this must succeed first.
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
  // A failed close turns kExitOk into kExitFailure but leaves any earlier failure code as it was,
  // for example kExitUsage.
  return code == kExitOk && !closed ? kExitFailure : code;
}

machine::Finished Session::await(const std::function<std::string()> &progress, bool jobKeys) {
  // Reset on each call, so pauseUnanswered() and the space key's hold describe this operation
  // only.
  pauseUnanswered_ = false;
  keyHold_ = false;
  const bool drawn = ProgressWanted(global_.quiet) && progress;
  std::optional<ProgressLine> line;
  line.emplace(drawn, progress);
  std::optional<TerminalKeys> keys;
  // Job keys are read only when standard input is a terminal.
  const bool keysWanted = jobKeys && isatty(STDIN_FILENO) != 0;
  if (keysWanted) {
    keys.emplace(STDIN_FILENO);
  }
  bool stopGiven = false;
  for (;;) {
    // The stop reaches the controller once per await, however many signals follow.
    if (commands::StopSignal() != 0 && !stopGiven) {
      controller_->stop();
      stopGiven = true;
    }
    // A negative descriptor is ignored by poll, so the keys slot stays idle when no keys are read.
    pollfd looks[3] = {{controller_->eventDescriptor(), POLLIN, 0},
                       {commands::StopSignalDescriptor(), POLLIN, 0},
                       {keys ? keys->descriptor() : -1, POLLIN, 0}};
    ::poll(looks, 3, kLookMs);
    if (looks[1].revents != 0) {
      // Drained so the descriptor does not stay readable and make every poll return at once.
      commands::DrainStopSignals();
    }
    if (keys && looks[2].revents != 0) {
      for (const KeyPress &press : keys->take()) {
        pressedDuringJob(press);
      }
    }
    // Events are handled in order. A finished event returns at once, and any events after it in
    // the same batch are not looked at.
    for (machine::Event &event : controller_->takeEvents()) {
      if (event.kind == machine::Event::Kind::finished) {
        return std::move(event.finished);
      }
      line.reset(); // nothing draws over what the operator must read
      keys.reset(); // a pause reads its answer from the terminal itself
      if (std::optional<machine::Finished> ended = answer(event)) {
        return std::move(*ended);
      }
      // Keys come back after an answer only when they were wanted at the start.
      if (keysWanted) {
        keys.emplace(STDIN_FILENO);
      }
      line.emplace(drawn, progress);
    }
  }
}

void Session::pressedDuringJob(const KeyPress &press) {
  if (press.key == Key::escape) {
    controller_->stop();
  } else if (press == KeyPress{Key::character, ' '}) {
    // Goes by the machine's state, not by the keys pressed: a space that held nothing (between
    // two moves) leaves the next one a hold.
    const machine::State state = controller_->status().state;
    // A space resumes when the machine is held or still holding, and holds otherwise. keyHold_
    // marks the hold as the operator's, so answer() only tells it instead of suspending the
    // process.
    if (state == machine::State::held || state == machine::State::holding) {
      keyHold_ = false;
      controller_->resume();
    } else {
      keyHold_ = true;
      controller_->feedHold();
    }
  } else if (press == KeyPress{Key::character, '+'} || press == KeyPress{Key::character, '='}) {
    // Each press moves the override by 10 points; 0 puts it back to 100.
    controller_->changeFeedOverride(kOverrideKeyStep);
  } else if (press == KeyPress{Key::character, '-'}) {
    controller_->changeFeedOverride(-kOverrideKeyStep);
  } else if (press == KeyPress{Key::character, '0'}) {
    controller_->setFeedOverride(100);
  }
}

std::optional<machine::Finished> Session::answer(const machine::Event &event) {
  switch (event.kind) {
  case machine::Event::Kind::waitingForE1:
    // The E1 wait text is shown only when stderr is a terminal.
    if (isatty(STDERR_FILENO) != 0) {
      std::fprintf(stderr, "%s\n", event.text.c_str());
    }
    break;
  case machine::Event::Kind::held:
    // A space-key hold just tells the operator. Any other hold suspends the process until fg, then
    // resumes, or stops when a stop signal came meanwhile.
    if (keyHold_) {
      Tell("held; the motors hold their position; space goes on, Esc stops");
    } else if (ContinuedAfterHold(event.text)) {
      controller_->resume();
    } else {
      controller_->stop();
    }
    break;
  case machine::Event::Kind::pause: {
    PauseAnswer answered = answerPause_(*this, event);
    // The answerer's end, when it has one, ends await at once.
    pauseUnanswered_ = answered.noTerminal;
    return std::move(answered.ended);
  }
  case machine::Event::Kind::message:
    std::fprintf(stderr, "kdx620ctl: message: %s\n", event.text.c_str());
    break;
  default:
    Tell(event.text);
    break;
  }
  return std::nullopt;
}

} // namespace cli
