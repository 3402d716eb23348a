// session.cpp - settings from options and machine file, and the board's state between commands.
#include "session.h"

#include "run.h"

#include "platform/port_address.h"
#include "platform/port_io.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cli {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> FromEnvironment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::optional<fs::path>(value) : std::nullopt;
}

// The user's machine file, when there is one: $XDG_CONFIG_HOME or ~/.config, kdx620/machine.toml.
std::optional<fs::path> UsersMachineFile() {
  std::optional<fs::path> config = FromEnvironment("XDG_CONFIG_HOME");
  if (!config) {
    if (const auto home = FromEnvironment("HOME")) {
      config = *home / ".config";
    }
  }
  if (!config) {
    return std::nullopt;
  }
  const fs::path file = *config / "kdx620" / "machine.toml";
  std::error_code error;
  return fs::exists(file, error) ? std::optional<fs::path>(file) : std::nullopt;
}

int HoldingItemOf(int percent) {
  return percent == 0 ? 0 : percent == 60 ? 2 : 1;
}

void Tell(const std::string &text) {
  std::fprintf(stderr, "kdx620ctl: %s\n", text.c_str());
}

} // namespace

platform::Result<std::optional<job::MachineConfig>> LoadMachine(const GlobalOptions &global) {
  std::optional<fs::path> file =
      global.machineFile ? std::optional<fs::path>(*global.machineFile) : std::nullopt;
  if (!file) {
    file = FromEnvironment("KDX620_MACHINE");
  }
  if (!file) {
    file = UsersMachineFile();
  }
  if (!file) {
    return std::optional<job::MachineConfig>{};
  }
  auto loaded = job::LoadMachineConfig(*file);
  if (const auto *error = std::get_if<job::ConfigError>(&loaded)) {
    return platform::Failure{job::FormatConfigError(*error)};
  }
  auto machine = std::get<job::MachineConfig>(std::move(loaded));
  // The file's steps_per_mm count steps of its own step mode: another would scale every
  // millimetre by two.
  const bool fileFullStep = machine.board.stepMode == job::StepMode::Full;
  if (global.board.fullStep && *global.board.fullStep != fileFullStep) {
    return platform::Failure{std::string(fileFullStep ? "--half" : "--full") +
                             " contradicts step_mode = \"" + (fileFullStep ? "full" : "half") +
                             "\" in " + file->string() +
                             ", whose steps_per_mm count those steps; change the file or leave "
                             "the option out"};
  }
  return std::optional<job::MachineConfig>(std::move(machine));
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
    settings.levelItem = HoldingItemOf(fromFile.holdingPercent);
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
      settings_(StartUpSettingsOf(global_.board, machine_)),
      address_(commands::PortAddressOf({settings_.portItem, settings_.freeAddress})) {}

bool Session::selectBackend() {
  const auto selected = platform::selectPortBackend(platform::chosenPortBackendName(global_.io),
                                                    settings_.outputMode);
  if (!selected) {
    Tell(selected.why());
  }
  return static_cast<bool>(selected);
}

std::optional<fs::path> Session::stateFile(std::uint16_t address) const {
  const auto folder = job::StateFolder();
  const platform::PortBackend *backend = platform::portBackend();
  if (!folder || backend == nullptr) {
    return std::nullopt;
  }
  return job::StateFile(*folder, backend->name(), address);
}

void Session::restore(std::uint16_t address) {
  address_ = address;
  state_ = job::BoardState{};
  state_.stepMode = settings_.stepMode;
  state_.holdingItem = settings_.levelItem;
  state_.outputMode = settings_.outputMode;
  settings_.phaseIndex.reset();
  settings_.outputLevel = 0;
  const auto file = stateFile(address);
  if (global_.fresh || !file) {
    return;
  }
  const auto kept = job::LoadBoardState(*file);
  if (!kept) {
    Tell(kept.why() + "; the start-up is the window's, and no position is known");
    return;
  }
  if (!kept.value()) {
    return; // nothing kept yet
  }
  const job::BoardState &was = *kept.value();
  const char *misfit = !was.phasesKnown ? "another program drove the port since, or a command "
                                          "ended without keeping it"
                       : was.stepMode != settings_.stepMode ? "it was kept for another step mode"
                       : was.outputMode != settings_.outputMode
                           ? "it was kept for another output mode"
                           : nullptr;
  if (misfit != nullptr) {
    Tell("the state kept of port " + platform::hexAddress(address) + " is not used: " + misfit +
         ". The start-up is the window's, and no position is known (home, or declare it).");
    return;
  }
  state_.phaseIndex = was.phaseIndex;
  state_.axes = was.axes;
  state_.pin14Level = was.pin14Level;
  settings_.phaseIndex = was.phaseIndex;
  settings_.outputLevel = was.pin14Level;
}

void Session::readKeptState() {
  if (!started_) {
    restore(address_);
  }
}

platform::Result<std::optional<job::BoardState>> Session::keptState() const {
  if (started_) {
    return std::optional<job::BoardState>{current()};
  }
  const auto file = stateFile(address_);
  if (!file) {
    return std::optional<job::BoardState>{};
  }
  return job::LoadBoardState(*file);
}

bool Session::startUp() {
  restore(address_);
  if (!commands::StartUp(settings_)) {
    return false;
  }
  started_ = true;
  markInUse();
  return true;
}

void Session::markInUse() const {
  const platform::PortBackend *backend = platform::portBackend();
  if (backend == nullptr) {
    return;
  }
  if (auto marked = job::ForgetBoardState(backend->name(), address_); !marked) {
    Tell("the board's state cannot be kept: " + marked.why());
  }
}

void Session::changePort(const commands::PortChoice &port) {
  if (auto saved = save(); !saved) {
    Tell("the board's state was not kept: " + saved.why());
  }
  settings_.portItem = port.item;
  settings_.freeAddress = port.freeAddress;
  restore(commands::PortAddressOf(port));
  markInUse();
  commands::ConfigureBoard(settings_);
}

platform::Result<> Session::save() const {
  const auto file = stateFile(address_);
  if (!file) {
    return {};
  }
  return job::SaveBoardState(*file, current());
}

job::BoardState Session::current() const {
  job::BoardState now = state_;
  std::copy(std::begin(lpt::LptState.phaseIndex), std::end(lpt::LptState.phaseIndex),
            now.phaseIndex.begin());
  now.phasesKnown = true; // what this run latched last is what the board holds
  return now;
}

int Session::shutDown(int code) {
  started_ = false;
  const auto saved = save();
  if (!saved) {
    Tell("the board's state was not kept: " + saved.why());
  }
  lpt::LptClose();
  const bool kept = saved && platform::lastPortShutdown();
  return code == kExitOk && !kept ? kExitFailure : code;
}

void Session::countSteps(const lpt::MoveReport &report) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    state_.axes[axis].steps += report.axisSteps[axis];
  }
}

void Session::setPosition(const std::array<std::int64_t, 3> &steps) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    state_.axes[axis].steps = steps[axis];
  }
}

double Session::stepsPerMm(int axis) const {
  return machine_ ? machine_->axes[static_cast<std::size_t>(axis)].stepsPerMm : 1.0;
}

void Session::homed(int axis) {
  const auto index = static_cast<std::size_t>(axis);
  const double homeMm = machine_ ? machine_->axes[index].homeMm : 0.0;
  state_.axes[index] = {std::llround(homeMm * stepsPerMm(axis)), true};
}

void Session::declarePosition(const Millimetres &position) {
  const double mm[3] = {position.x, position.y, position.z};
  for (int axis = 0; axis < 3; ++axis) {
    state_.axes[static_cast<std::size_t>(axis)] = {std::llround(mm[axis] * stepsPerMm(axis)), true};
  }
}

} // namespace cli
