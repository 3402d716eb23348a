// session.h - one run of kdx620ctl on a board: the settings that the options and the machine
// file give, the board's state kept from the command before (restored at the start-up, so that
// nothing moves, and saved again at the end whatever the end), and where each axis stands.
#pragma once

#include "arguments.h"

#include "commands/commands.h"
#include "job/machine.h"
#include "job/state.h"
#include "lpt/lpt.h"
#include "platform/result.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace cli {

// The machine file the options name: --machine, else KDX620_MACHINE, else the user's
// kdx620/machine.toml under $XDG_CONFIG_HOME (or ~/.config) when it exists. Nothing without one;
// a failure says file, line and key.
platform::Result<std::optional<job::MachineConfig>> LoadMachine(const GlobalOptions &global);

// The start-up the options ask for, the machine file filling in what they leave unset.
commands::StartUpSettings StartUpSettingsOf(const BoardOptions &board,
                                            const std::optional<job::MachineConfig> &machine);

class Session {
public:
  Session(GlobalOptions global, std::optional<job::MachineConfig> machine);

  const GlobalOptions &global() const { return global_; }
  const std::optional<job::MachineConfig> &machine() const { return machine_; }
  const commands::StartUpSettings &settings() const { return settings_; }
  platform::OutputMode outputMode() const { return settings_.outputMode; }

  // Chooses the port backend; false when it cannot be (told on stderr).
  bool selectBackend();
  // The window's start-up, with the phases and pin 14 kept from the command before when they
  // fit; false when the port could not be opened (told in the error box).
  bool startUp();
  // Another port mid-run: this port's state is saved, the other's restored, and its board
  // configured as at the start-up.
  void changePort(const commands::PortChoice &port);
  // Takes what is kept of the port, as the start-up does, without starting the board up: for
  // commands that only plan. Between the start-up and the shut-down (in a script) what the run
  // knows is newer, and stays.
  void readKeptState();
  // The state of the port in force: between the start-up and the shut-down, what the run knows;
  // else its state file as it stands, nothing when nothing is kept.
  platform::Result<std::optional<job::BoardState>> keptState() const;
  std::uint16_t address() const { return address_; }
  // Saves the state of the port in force and ends port access; the exit code it leaves, which
  // is a failure when the state or the board's log could not be written.
  int shutDown(int code);

  // What the motion commands report: the steps the report counts move the positions; a
  // reference run that ended leaves its axis at its home position, known.
  void countSteps(const lpt::MoveReport &report);
  void homed(int axis);
  // Where the axes stand now, in steps (a job's end).
  void setPosition(const std::array<std::int64_t, 3> &steps);
  void setPin14(int level) { state_.pin14Level = level; }
  // The operator declares where the axes stand (mm).
  void declarePosition(const Millimetres &position);

  const job::BoardState &state() const { return state_; }
  // Steps per millimetre of an axis (1 without a machine file, so that mm read as steps).
  double stepsPerMm(int axis) const;

private:
  // Takes the kept state of the port `address` when it fits the settings, else says why not.
  void restore(std::uint16_t address);
  platform::Result<> save() const;
  // Until this run ends and keeps its state, a crash leaves the port's phases and positions
  // unknown: its state file says so meanwhile.
  void markInUse() const;
  // What the board holds now, as the shut-down keeps it.
  job::BoardState current() const;
  std::optional<std::filesystem::path> stateFile(std::uint16_t address) const;

  GlobalOptions global_;
  std::optional<job::MachineConfig> machine_;
  commands::StartUpSettings settings_;
  job::BoardState state_;
  std::uint16_t address_;
  bool started_ = false; // between the start-up and the shut-down
};

} // namespace cli
