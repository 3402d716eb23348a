// port_io.h - byte-wide access to the parallel port's registers through one chosen backend.
#pragma once

#include "result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One way of reaching the port's registers: the simulated board, /dev/parportN, or raw I/O.
class PortBackend {
public:
  virtual ~PortBackend() = default;

  virtual std::string_view name() const = 0;
  // Makes the registers reachable.
  virtual Result<> start() = 0;
  // Ends port access; fails when something the backend keeps could not be written.
  virtual Result<> stop() = 0;
  // The driver's registers are base, base + 1 and base + 2 from now on. Called on the thread
  // that started port access, before any access to the new base; a backend that must prepare
  // a base (grant it, claim it, lock it) does so here, and says why when it cannot. Accesses
  // outside the base in force then fail (reads) or are dropped (writes).
  virtual Result<> selectBase(std::uint16_t /*base*/) { return {}; }
  // Reads one register; false when the read did not happen.
  virtual bool read(std::uint16_t address, std::uint8_t &value) = 0;
  virtual void write(std::uint16_t address, std::uint8_t value) = 0;
};

// What the board's data lines carry: latch bytes for its phase latches, or clock and direction
// lines. The simulated board wires its motors to match, unless KDX620_SIM says otherwise.
enum class OutputMode : std::uint8_t { phaseLatches, clockDirection };

// Installs a backend directly (tests, tools); nullptr restores "no backend".
void installPortBackend(std::unique_ptr<PortBackend> backend);

// The installed backend, or nullptr.
PortBackend *portBackend();

// The operations the driver is built on.
// Starts port access once.
Result<> portInitialize();
// Ends port access once.
Result<> portShutdown();
// The driver's port moves to `base` (see PortBackend::selectBase).
Result<> portSelectBase(std::uint16_t base);
// Reads the byte at `address` into `value` (upper bits cleared); false when it failed.
bool portRead(std::uint16_t address, std::uint32_t &value);
// Writes the low byte of `value` to `address`.
void portWrite(std::uint16_t address, std::uint32_t value);

// Whether the port in force (the last base selected) can be used, and why not; for tools that
// must know whether their commands reached the board.
const Result<> &portInForce();
// How the last shutdown went.
const Result<> &lastPortShutdown();

} // namespace platform
