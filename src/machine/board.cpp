// board.cpp - settings from the front end and the machine file, and the board's state between
// commands.
#include "machine/board.h"

#include "platform/port_address.h"
#include "platform/port_io.h"
#include "platform/sim_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace machine {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> FromEnvironment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::optional<fs::path>(value) : std::nullopt;
}

// The user's machine file, when there is one.
std::optional<fs::path> UsersMachineFile() {
  const std::optional<fs::path> file = UsersMachineFilePath();
  std::error_code error;
  return file && fs::exists(*file, error) ? file : std::nullopt;
}

// How the machine's axes turn and home: the motor's sense, the side of the switch, and a
// reference run's moves bounded by 1.5 times the travel; without a machine, as the window has
// them.
void SenseAxes(const std::optional<config::MachineConfig> &machine) {
  for (const lpt::Axis axis : {lpt::xAxis, lpt::yAxis, lpt::zAxis}) {
    if (!machine) {
      lpt::SetAxisSense(axis, {});
      continue;
    }
    const config::AxisConfig &config = machine->axes[axis];
    const double limit =
        std::ceil(config::kHomingSearchTravels * (config.maxMm - config.minMm) * config.stepsPerMm);
    lpt::SetAxisSense(axis,
                      {config.invertDirection, static_cast<std::int8_t>(config.homeAtMax ? 1 : -1),
                       static_cast<std::int32_t>(std::clamp(limit, 1.0, 2147483647.0)), true});
  }
}

} // namespace

std::optional<fs::path> UsersMachineFilePath() {
  std::optional<fs::path> config = FromEnvironment("XDG_CONFIG_HOME");
  if (!config) {
    if (const auto home = FromEnvironment("HOME")) {
      config = *home / ".config";
    }
  }
  return config ? std::optional<fs::path>(*config / "kdx620" / "machine.toml") : std::nullopt;
}

platform::Result<std::optional<config::MachineConfig>>
LoadMachine(const std::optional<std::string> &named, std::optional<bool> fullStep) {
  std::optional<fs::path> file = named ? std::optional<fs::path>(*named) : std::nullopt;
  if (!file) {
    file = FromEnvironment("KDX620_MACHINE");
  }
  if (!file) {
    file = UsersMachineFile();
  }
  if (!file) {
    return std::optional<config::MachineConfig>{};
  }
  auto loaded = config::LoadMachineConfig(*file);
  if (const auto *error = std::get_if<config::ConfigError>(&loaded)) {
    return platform::Failure{config::FormatConfigError(*error)};
  }
  auto machine = std::get<config::MachineConfig>(std::move(loaded));
  // The file's steps_per_mm count steps of its own step mode: another would scale every
  // millimetre by two.
  const bool fileFullStep = machine.board.stepMode == config::StepMode::Full;
  if (fullStep && *fullStep != fileFullStep) {
    return platform::Failure{std::string(fileFullStep ? "--half" : "--full") +
                             " contradicts step_mode = \"" + (fileFullStep ? "full" : "half") +
                             "\" in " + file->string() +
                             ", whose steps_per_mm count those steps; change the file or leave "
                             "the option out"};
  }
  return std::optional<config::MachineConfig>(std::move(machine));
}

commands::StartUpSettings StartUpSettingsOf(const std::optional<config::MachineConfig> &machine) {
  commands::StartUpSettings settings;
  if (!machine) {
    return settings;
  }
  const config::BoardConfig &fromFile = machine->board;
  const commands::PortChoice port =
      commands::ParsePortChoice(fromFile.port)
          .value_or(commands::PortChoice{settings.portItem, settings.freeAddress});
  settings.portItem = port.item;
  settings.freeAddress = port.freeAddress;
  settings.stepMode = fromFile.stepMode == config::StepMode::Full ? 1 : 0;
  settings.levelItem = commands::HoldingItemOf(fromFile.holdingPercent);
  settings.lowActive = fromFile.reference == config::ReferenceLevel::Low;
  settings.threeReferenceLines = fromFile.referenceLines == config::ReferenceLines::Three;
  settings.outputMode = fromFile.output;
  return settings;
}

Board::Board(BoardSetup setup)
    : setup_(std::move(setup)),
      address_(commands::PortAddressOf({setup_.settings.portItem, setup_.settings.freeAddress})) {}

void Board::tell(const std::string &text) const {
  if (setup_.tell) {
    setup_.tell(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

std::optional<fs::path> Board::stateFile(std::uint16_t address) const {
  const auto folder = config::StateFolder();
  const platform::PortBackend *backend = platform::portBackend();
  if (!folder || backend == nullptr) {
    return std::nullopt;
  }
  return config::StateFile(*folder, backend->name(), address);
}

void Board::restore(std::uint16_t address) {
  commands::StartUpSettings &settings = setup_.settings;
  address_ = address;
  state_ = config::BoardState{};
  state_.stepMode = settings.stepMode;
  state_.holdingItem = settings.levelItem;
  state_.outputMode = settings.outputMode;
  settings.phaseIndex.reset();
  settings.outputLevel = 0;
  const auto file = stateFile(address);
  if (!file) {
    return;
  }
  const auto kept = config::LoadBoardState(*file);
  if (!kept) {
    tell(kept.why() + "; the start-up is the window's, and no position is known");
    return;
  }
  if (!kept.value()) {
    return; // nothing kept yet
  }
  const config::BoardState &was = *kept.value();
  state_.gcode = was.gcode; // the program's coordinates hold whatever the motors' phases
  if (setup_.fresh) {
    return; // the window's start-up, asked for
  }
  const char *misfit = !was.phasesKnown ? "another program drove the port since, or a command "
                                          "ended without keeping it"
                       : was.stepMode != settings.stepMode ? "it was kept for another step mode"
                       : was.outputMode != settings.outputMode
                           ? "it was kept for another output mode"
                           : nullptr;
  if (misfit != nullptr) {
    tell("the state kept of port " + platform::hexAddress(address) + " is not used: " + misfit +
         ". The start-up is the window's, and no position is known (home, or declare it).");
    return;
  }
  state_.phaseIndex = was.phaseIndex;
  state_.axes = was.axes;
  state_.pin14Level = was.pin14Level;
  settings.phaseIndex = was.phaseIndex;
  settings.outputLevel = was.pin14Level;
}

void Board::readKeptState() {
  if (!started_) {
    restore(address_);
  }
}

platform::Result<std::optional<config::BoardState>> Board::keptState() const {
  if (started_) {
    return std::optional<config::BoardState>{current()};
  }
  const auto file = stateFile(address_);
  if (!file) {
    return std::optional<config::BoardState>{};
  }
  return config::LoadBoardState(*file);
}

bool Board::startUp() {
  if (auto *sim = platform::activeSimBoard(); sim != nullptr && setup_.machine) {
    sim->placeAt(address_); // the simulated board stands in for the machine's
  }
  if (!commands::OpenPort()) {
    return false;
  }
  // What is kept of the port is read once the port is this program's (its lock taken), so that
  // another program's last word on it is never overwritten with an older one.
  commands::SelectPort(setup_.settings.portItem, setup_.settings.freeAddress);
  ownsPort_ = static_cast<bool>(platform::portInForce());
  restore(address_);
  if (auto marked = ownsPort_ ? markInUse() : platform::Result<>{}; !marked) {
    // A state that cannot say "in use" would read as known after a crash, or after a save
    // that fails in turn: nothing may move, not even the holding patterns' latch.
    tell("the board's state cannot be kept, so nothing moves: " + marked.why());
    lpt::LptClose();
    return false;
  }
  commands::ConfigureSelectedPort(setup_.settings);
  SenseAxes(setup_.machine);
  warnIfNothingAnswers();
  started_ = true;
  return true;
}

// An address where no port is reads 0xff from every register, every time; a port gives back at
// least the data the start-up latched (never 0xff: its axis select is never 3) or the control
// lines it set.
void Board::warnIfNothingAnswers() const {
  constexpr int kLooks = 2;
  for (int look = 0; look < kLooks; ++look) {
    for (const std::uint16_t reg : {lpt::portData, lpt::portStatus, lpt::portControl}) {
      std::uint32_t value = 0;
      if (!platform::portRead(reg, value) || (value & 0xFF) != 0xFF) {
        return;
      }
    }
  }
  char address[8];
  std::snprintf(address, sizeof address, "0x%04x", address_);
  tell(std::string("warning: nothing answers at port ") + address +
       " (every status read gives 0xff): check the port's address, the cable and the board's "
       "power; nothing that moves can be seen from here");
}

platform::Result<> Board::markInUse() const {
  const platform::PortBackend *backend = platform::portBackend();
  if (backend == nullptr) {
    return {};
  }
  return config::ForgetBoardState(backend->name(), address_);
}

void Board::changePort(const commands::PortChoice &port) {
  if (auto saved = save(); !saved) {
    tell("the board's state was not kept: " + saved.why());
  }
  setup_.settings.portItem = port.item;
  setup_.settings.freeAddress = port.freeAddress;
  commands::SelectPort(port.item, port.freeAddress);
  ownsPort_ = static_cast<bool>(platform::portInForce());
  restore(commands::PortAddressOf(port));
  if (auto marked = ownsPort_ ? markInUse() : platform::Result<>{}; !marked) {
    tell("the board's state cannot be kept: " + marked.why());
  }
  commands::ConfigureSelectedPort(setup_.settings);
}

platform::Result<> Board::save() const {
  const auto file = stateFile(address_);
  if (!file || !ownsPort_) {
    return {}; // a port another program holds keeps that program's word
  }
  return config::SaveBoardState(*file, current());
}

config::BoardState Board::current() const {
  config::BoardState now = state_;
  std::copy(std::begin(lpt::LptState.phaseIndex), std::end(lpt::LptState.phaseIndex),
            now.phaseIndex.begin());
  now.phasesKnown = true; // what this run latched last is what the board holds
  return now;
}

platform::Result<> Board::shutDown() {
  started_ = false;
  // The board first (a simulated board writes its file as port access ends), then the state kept
  // of it: a crash between the two leaves the kept state "in use", never known at a place the
  // board is not.
  lpt::LptClose();
  if (!platform::lastPortShutdown()) {
    return platform::Failure{"the board's own state was not kept"};
  }
  if (auto saved = save(); !saved) {
    return platform::Failure{"the board's state was not kept: " + saved.why()};
  }
  return {};
}

void Board::countSteps(const lpt::MoveReport &report) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    state_.axes[axis].steps += report.axisSteps[axis];
  }
}

void Board::setPosition(const gcode::StepPoint &steps) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    state_.axes[axis].steps = steps[axis];
  }
}

gcode::AxisScales Board::scales() const {
  if (!setup_.machine) {
    return {1, 1, 1};
  }
  return config::ScalesOf(*setup_.machine);
}

void Board::homed(int axis) {
  const auto index = static_cast<std::size_t>(axis);
  const double homeMm = setup_.machine ? setup_.machine->axes[index].homeMm : 0.0;
  state_.axes[index] = {gcode::StepsOf(scales()[index], homeMm).value_or(0), true};
}

bool Board::declarePosition(const gcode::Vec3 &position) {
  const auto steps = gcode::StepsOf(scales(), position);
  if (!steps) {
    return false;
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    state_.axes[axis] = {(*steps)[axis], true};
  }
  return true;
}

std::optional<gcode::StepPoint> Board::knownPosition() const {
  gcode::StepPoint position{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!state_.axes[axis].known) {
      return std::nullopt;
    }
    position[axis] = state_.axes[axis].steps;
  }
  return position;
}

} // namespace machine
