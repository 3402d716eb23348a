// board.h - one board as the controller keeps it: the settings that the front end and the
// machine file give, the board's state kept from the command before (restored at the start-up,
// so that nothing moves, and saved again at the end whatever the end), and where each axis
// stands.
#pragma once

#include "commands/commands.h"
#include "config/kept_state.h"
#include "config/machine_file.h"
#include "gcode/units.h"
#include "lpt/lpt.h"
#include "platform/result.h"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace machine {

// Where the user's machine file goes: kdx620/machine.toml under $XDG_CONFIG_HOME (or ~/.config);
// nothing without either.
std::optional<std::filesystem::path> UsersMachineFilePath();

// The machine file a front end names (`named`), else KDX620_MACHINE, else the user's
// kdx620/machine.toml under $XDG_CONFIG_HOME (or ~/.config) when it exists. Nothing without one;
// a failure says file, line and key. A step mode the front end insists on (`fullStep`) must be
// the file's, whose steps_per_mm count those steps.
platform::Result<std::optional<config::MachineConfig>>
LoadMachine(const std::optional<std::string> &named, std::optional<bool> fullStep);

// The start-up a machine file asks for (the window's defaults without one), for a front end to
// put its own choices on top of.
commands::StartUpSettings StartUpSettingsOf(const std::optional<config::MachineConfig> &machine);

// What a front end opens a board with.
struct BoardSetup {
  std::optional<config::MachineConfig> machine;
  commands::StartUpSettings settings; // the machine file's, with the front end's choices on top
  bool fresh = false;                 // start as the window does, whatever was kept
  // Where the board's notices go ("the state kept of port ... is not used: ..."); stderr by
  // default.
  std::function<void(const std::string &)> tell;
};

class Board {
public:
  explicit Board(BoardSetup setup);

  const std::optional<config::MachineConfig> &machine() const { return setup_.machine; }
  const commands::StartUpSettings &settings() const { return setup_.settings; }
  platform::OutputMode outputMode() const { return setup_.settings.outputMode; }

  // The window's start-up, with the phases and pin 14 kept from the command before when they
  // fit; false when the port could not be opened (told in the error box). Nothing moves when the
  // "in use" mark cannot be written: the start-up fails.
  bool startUp();
  // Another port mid-run: this port's state is saved, the other's restored, and its board
  // configured as at the start-up.
  void changePort(const commands::PortChoice &port);
  // Takes what is kept of the port, as the start-up does, without starting the board up: for
  // commands that only plan. Between the start-up and the shut-down what the run knows is newer,
  // and stays.
  void readKeptState();
  // The state of the port in force: between the start-up and the shut-down, what the run knows;
  // else its state file as it stands, nothing when nothing is kept.
  platform::Result<std::optional<config::BoardState>> keptState() const;
  std::uint16_t address() const { return address_; }
  bool started() const { return started_; }
  // Saves the state of the port in force and ends port access; fails when the state or the
  // board's log could not be written.
  platform::Result<> shutDown();

  // What the motion commands report: the steps the report counts move the positions; a
  // reference run that ended leaves its axis at its home position, known.
  void countSteps(const lpt::MoveReport &report);
  void homed(int axis);
  // The axis's position is no longer known (a reference run that failed).
  void lost(int axis) { state_.axes[static_cast<std::size_t>(axis)].known = false; }
  // Where the axes stand now, in steps (a job's end).
  void setPosition(const gcode::StepPoint &steps);
  void setPin14(int level) { state_.pin14Level = level; }
  // What the G-code interpreter keeps, to be saved with the board's state.
  void setGcode(gcode::GcodeKept kept) { state_.gcode = std::move(kept); }
  // The operator declares where the axes stand (mm); false when a position lies beyond what the
  // machine holds.
  bool declarePosition(const gcode::Vec3 &position);

  const config::BoardState &state() const { return state_; }
  // Where the axes stand, when every one is known.
  std::optional<gcode::StepPoint> knownPosition() const;
  // Steps per millimetre of each axis (1 without a machine file, so that mm read as steps).
  gcode::AxisScales scales() const;

private:
  // Takes the kept state of the port `address` when it fits the settings, else says why not.
  void restore(std::uint16_t address);
  platform::Result<> save() const;
  // Until this run ends and keeps its state, a crash leaves the port's phases and positions
  // unknown: its state file says so meanwhile.
  platform::Result<> markInUse() const;
  // What the board holds now, as the shut-down keeps it.
  config::BoardState current() const;
  std::optional<std::filesystem::path> stateFile(std::uint16_t address) const;
  void tell(const std::string &text) const;
  void warnIfNothingAnswers() const;

  BoardSetup setup_;
  config::BoardState state_;
  std::uint16_t address_;
  bool started_ = false;  // between the start-up and the shut-down
  bool ownsPort_ = false; // the port in force is this program's: its state is ours to keep
};

} // namespace machine
