// sim_backend.h - the port backend that wires the driver to an in-process simulated board.
#pragma once

#include "port_io.h"
#include "sim_board.h"
#include "unique_fd.h"

#include <fstream>
#include <memory>
#include <string>

namespace platform {

class SimPortBackend final : public PortBackend {
public:
  explicit SimPortBackend(std::shared_ptr<SimBoard> board) : board_(std::move(board)) {}

  std::string_view name() const override { return "sim"; }
  // With a state file in the board's configuration: locks the board for this process (refused
  // while another one drives it) and restores it from the file. With a log file: empties it and
  // starts the board's log, or says why the file cannot be written.
  Result<> start() override;
  // Writes the board's state to its state file and lets go of its lock, when it holds one, and
  // the log of the events since start() to the log file.
  Result<> stop() override;
  bool read(std::uint16_t address, std::uint8_t &value) override {
    return board_->read(address, value);
  }
  void write(std::uint16_t address, std::uint8_t value) override { board_->write(address, value); }

  SimBoard &board() { return *board_; }

private:
  Result<> takeBoard();
  Result<> saveBoard();

  std::shared_ptr<SimBoard> board_;
  std::ofstream logFile_;
  UniqueFd stateLock_; // held from start() to stop() when the board has a state file
};

// The board's state as a state file holds it (JSON), and back; a file that is not one a board
// wrote fails with what is wrong with it.
std::string SimStateText(const SimBoardState &state);
Result<SimBoardState> ParseSimState(std::string_view text);

// A sim backend configured from KDX620_SIM, its motors following `mode` unless it names a
// drive, and, with a state file that exists, the board as it was left there; fails when
// KDX620_SIM is malformed or its state file damaged.
Result<std::unique_ptr<PortBackend>> makeSimBackendFromEnvironment(OutputMode mode);

// The board behind the installed backend, or nullptr when the backend is not the simulation.
SimBoard *activeSimBoard();

} // namespace platform
