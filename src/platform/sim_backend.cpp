// sim_backend.cpp - builds the simulated board from KDX620_SIM, and writes its log file.
#include "sim_backend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

// The file is opened at start-up so that a name that cannot be written fails before anything
// moves; the board keeps its events in memory until port access ends, so that no step waits
// for the file.
Result<> SimPortBackend::start() {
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

Result<> SimPortBackend::stop() {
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
  return std::unique_ptr<PortBackend>(
      std::make_unique<SimPortBackend>(std::make_shared<SimBoard>(std::move(config))));
}

SimBoard *activeSimBoard() {
  auto *sim = dynamic_cast<SimPortBackend *>(portBackend());
  return sim ? &sim->board() : nullptr;
}

} // namespace platform
