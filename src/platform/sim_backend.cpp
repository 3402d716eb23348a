// sim_backend.cpp - builds the simulated board from KDX620_SIM, writes its log file, and keeps
// the board in its state file between programs.
#include "sim_backend.h"

#include "counter.h"
#include "files.h"
#include "port_lock.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

namespace platform {

namespace {

using nlohmann::json;

json MotorJson(const SimMotor::State &motor) {
  return {{"position", motor.position},     {"electrical", motor.electrical},
          {"referenced", motor.referenced}, {"energized", motor.energized},
          {"lost_steps", motor.lostSteps},  {"levels", motor.levels}};
}

SimMotor::State MotorOf(const json &motor) {
  SimMotor::State state;
  state.position = motor.at("position").get<std::int64_t>();
  state.electrical = motor.at("electrical").get<int>();
  state.referenced = motor.at("referenced").get<bool>();
  state.energized = motor.at("energized").get<bool>();
  state.lostSteps = motor.at("lost_steps").get<std::uint32_t>();
  state.levels = motor.at("levels").get<std::array<std::uint8_t, 2>>();
  if (state.electrical < 0 || state.electrical > 7) {
    throw std::out_of_range("electrical position out of 0 to 7");
  }
  return state;
}

constexpr const char *kStateFormat = "kdx620 simulated board 1";
// A board's state file is under 1 KiB: one many times larger is no state, and is not read whole.
constexpr std::size_t kMaxStateBytes = std::size_t{64} * 1024;

// Restores the board from its state file when there is one.
Result<> RestoreFromStateFile(SimBoard &board) {
  const std::string &path = board.config().stateFile;
  if (path.empty()) {
    return {};
  }
  auto text = ReadFileIfPresent(path, kMaxStateBytes + 1);
  if (!text) {
    return Failure{"KDX620_SIM: " + text.why()};
  }
  if (!text.value()) {
    return {}; // a new board
  }
  auto state = ParseSimState(*text.value());
  if (!state) {
    return Failure{"KDX620_SIM: the board's state file \"" + path + "\" is damaged (" +
                   state.why() + "); remove it to start with a fresh board"};
  }
  board.restore(state.value());
  return {};
}

} // namespace

// One program at a time drives a board kept in a state file, so that neither's steps are lost
// when the other writes it. The file is read again once the lock is held: another program may
// have moved the board since this one was made.
Result<> SimPortBackend::takeBoard() {
  const std::string &path = board_->config().stateFile;
  if (path.empty() || stateLock_) {
    return {};
  }
  const std::string lockFile = path + ".lock";
  auto lock = lockExclusively(lockFile, 0644);
  if (const auto *unusable = std::get_if<LockFileUnusable>(&lock)) {
    return Failure{"KDX620_SIM: cannot take the lock file \"" + lockFile +
                   "\" of the board's state: " + unusable->why + "."};
  }
  if (const auto *held = std::get_if<LockHeldElsewhere>(&lock)) {
    return Failure{"KDX620_SIM: the simulated board kept in \"" + path +
                   "\" is in use by another program (pid " + held->holderPid +
                   "): only one may drive a board at a time. End that one first, or give this one "
                   "another state file."};
  }
  if (auto restored = RestoreFromStateFile(*board_); !restored) {
    return restored;
  }
  stateLock_ = std::get<UniqueFd>(std::move(lock));
  return {};
}

// The log file is opened at start-up so that a name that cannot be written fails before
// anything moves; the board keeps its events in memory until port access ends, so that no step
// waits for the file.
Result<> SimPortBackend::start() {
  if (auto taken = takeBoard(); !taken) {
    return taken;
  }
  const std::string &path = board_->config().logFile;
  if (path.empty() || logFile_.is_open()) {
    return {};
  }
  logFile_.open(path, std::ios::out | std::ios::trunc);
  if (!logFile_) {
    return Failure{"KDX620_SIM: cannot write the board's log \"" + path +
                   "\": " + std::strerror(errno) + "."};
  }
  board_->enableLog(kSimLogFileEvents);
  return {};
}

// Only the holder of the board's lock writes its state file: a backend that never started, or
// was refused, would put back a board that another program has moved since.
Result<> SimPortBackend::saveBoard() {
  if (!stateLock_) {
    return {};
  }
  auto saved =
      WriteFileAtomically(board_->config().stateFile, SimStateText(board_->persistentState()));
  stateLock_ = UniqueFd{};
  if (!saved) {
    return Failure{"KDX620_SIM: the board's state was not kept: " + saved.why() + "."};
  }
  return {};
}

Result<> SimPortBackend::stop() {
  if (auto saved = saveBoard(); !saved) {
    return saved;
  }
  if (!logFile_.is_open()) {
    return {};
  }
  logFile_ << simLogText(*board_);
  logFile_.close();
  if (!logFile_) {
    return Failure{"KDX620_SIM: writing the board's log \"" + board_->config().logFile +
                   "\" failed."};
  }
  return {};
}

std::string SimStateText(const SimBoardState &state) {
  json motors = json::array();
  for (const auto &motor : state.motors) {
    motors.push_back(MotorJson(motor));
  }
  const json text = {{"format", kStateFormat},          {"data", state.data},
                     {"control", state.control},        {"latches", state.latches},
                     {"clock_steps", state.clockSteps}, {"motors", motors}};
  return text.dump(2) + "\n";
}

Result<SimBoardState> ParseSimState(std::string_view text) {
  if (text.size() > kMaxStateBytes) {
    return Failure{"larger than " + std::to_string(kMaxStateBytes / 1024) +
                   " KiB, far larger than a board's state"};
  }
  try {
    const json parsed = json::parse(text);
    if (parsed.at("format").get<std::string>() != kStateFormat) {
      return Failure{"not a simulated board's state"};
    }
    SimBoardState state;
    state.data = parsed.at("data").get<std::uint8_t>();
    state.control = parsed.at("control").get<std::uint8_t>();
    state.latches = parsed.at("latches").get<std::array<std::uint8_t, kAxes>>();
    state.clockSteps = parsed.at("clock_steps").get<std::array<std::int64_t, kAxes>>();
    const json &motors = parsed.at("motors");
    if (!motors.is_array() || motors.size() != kAxes) {
      return Failure{"motors: three expected"};
    }
    for (std::size_t axis = 0; axis < kAxes; ++axis) {
      state.motors[axis] = MotorOf(motors[axis]);
    }
    return state;
  } catch (const std::exception &error) {
    return Failure{error.what()};
  }
}

Result<std::unique_ptr<PortBackend>> makeSimBackendFromEnvironment(OutputMode mode) {
  const char *settings = std::getenv("KDX620_SIM");
  auto parsed = parseSimConfig(settings ? settings : "");
  if (!parsed) {
    return Failure{parsed.why()};
  }
  SimConfig config = std::move(parsed.value());
  if (!config.drive) {
    config.drive = mode == OutputMode::clockDirection ? SimDrive::clockdir : SimDrive::phase;
  }
  if (config.virtualClock) {
    // Installed before the driver asks the counter's rate, and kept for the process: every
    // deadline of the board's runs is on it.
    static VirtualCounter virtualClock;
    installCounter(&virtualClock);
  }
  auto board = std::make_shared<SimBoard>(std::move(config));
  if (auto restored = RestoreFromStateFile(*board); !restored) {
    return Failure{restored.why()};
  }
  return std::unique_ptr<PortBackend>(std::make_unique<SimPortBackend>(std::move(board)));
}

SimBoard *activeSimBoard() {
  auto *sim = dynamic_cast<SimPortBackend *>(portBackend());
  return sim ? &sim->board() : nullptr;
}

} // namespace platform
