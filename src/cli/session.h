// session.h - one run of kdx620ctl: the options, and the machine controller they set up, with
// the terminal's side of its operations: progress, stop signals, feed holds and pauses.
#pragma once

#include "arguments.h"
#include "keys.h"

#include "commands/commands.h"
#include "config/machine_file.h"
#include "machine/controller.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cli {

// The machine file the options name: --machine, else KDX620_MACHINE, else the user's
// kdx620/machine.toml under $XDG_CONFIG_HOME (or ~/.config) when it exists.
platform::Result<std::optional<config::MachineConfig>> LoadMachine(const GlobalOptions &global);

// The start-up the options ask for, the machine file filling in what they leave unset.
commands::StartUpSettings StartUpSettingsOf(const BoardOptions &board,
                                            const std::optional<config::MachineConfig> &machine);

// Prints "kdx620ctl: TEXT" on stderr.
void Tell(const std::string &text);

class Session;

struct PauseAnswer {
  bool noTerminal = false;                // nobody could answer: the program was stopped
  std::optional<machine::Finished> ended; // the program's end, when it came meanwhile
};
// Answers a program's pause that waits for the operator (a terminal's keys, in kdx620ctl).
using PauseAnswerer = std::function<PauseAnswer(Session &session, const machine::Event &pause)>;

class Session {
public:
  // `answerPause` answers the pauses await() meets.
  Session(GlobalOptions global, std::optional<config::MachineConfig> machine,
          PauseAnswerer answerPause);

  const GlobalOptions &global() const { return global_; }
  const std::optional<config::MachineConfig> &machine() const { return machine_; }
  platform::OutputMode outputMode() const { return settings_.outputMode; }

  // Chooses the port backend and sets the controller up; false when the backend cannot be
  // (told on stderr).
  bool selectBackend();
  machine::Controller &controller() { return *controller_; }

  // The window's start-up, with the state kept from the command before; false when the port
  // could not be opened.
  bool startUp();
  // Saves the state and ends port access; the exit code it leaves, which is a failure when the
  // state or the board's log could not be written.
  int shutDown(int code);

  // Waits for the operation under way to end: draws `progress` on a terminal every 100 ms, turns
  // stop signals into the controller's stop, and answers its holds (Ctrl-Z: the process stops
  // until fg) and pauses (the terminal answers them: Enter goes on; jogging and zeroing at a
  // program's pause). With `jobKeys`, keys typed on the
  // terminal act at once: space holds and goes on, Esc stops, + and - change the feed override
  // by 10 %, 0 sets it back to 100 %.
  machine::Finished await(const std::function<std::string()> &progress = {}, bool jobKeys = false);
  // Whether the last operation awaited ended at a pause that nobody could answer (no terminal).
  bool pauseUnanswered() const { return pauseUnanswered_; }

private:
  // Answers an event that needs the operator, or tells it; the operation's end when it came
  // while a pause was answered.
  std::optional<machine::Finished> answer(const machine::Event &event);
  void pressedDuringJob(const KeyPress &press);

  GlobalOptions global_;
  std::optional<config::MachineConfig> machine_;
  commands::StartUpSettings settings_;
  std::unique_ptr<machine::Controller> controller_;
  PauseAnswerer answerPause_;
  bool pauseUnanswered_ = false;
  bool keyHold_ = false; // held by the space key: the next space goes on
};

} // namespace cli
