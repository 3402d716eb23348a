// port_io.cpp - the backend installed, and the port operations the driver uses.
#include "port_io.h"

#include <memory>
#include <utility>

namespace platform {
namespace {

// Held in a function-local static so it exists on first use; installPortBackend replaces it, which
// destroys the backend installed before.
std::unique_ptr<PortBackend> &installed() {
  static std::unique_ptr<PortBackend> backend;
  return backend;
}

// What the last selection of a base and the last shutdown came to.
Result<> &baseInForce() {
  static Result<> outcome;
  return outcome;
}

Result<> &shutdownOutcome() {
  static Result<> outcome;
  return outcome;
}

} // namespace

void installPortBackend(std::unique_ptr<PortBackend> backend) {
  installed() = std::move(backend);
}

PortBackend *portBackend() {
  return installed().get();
}

Result<> portInitialize() {
  PortBackend *backend = portBackend();
  if (!backend) {
    return Failure{"no port backend selected"};
  }
  // Reset before the backend starts, so portInForce reports no usable port until a later
  // portSelectBase succeeds, even when an earlier run had selected one.
  baseInForce() = Failure{"no port selected yet"};
  return backend->start();
}

Result<> portShutdown() {
  PortBackend *backend = portBackend();
  // With no backend installed, shutdown counts as a success.
  shutdownOutcome() = backend ? backend->stop() : Result<>{};
  return shutdownOutcome();
}

Result<> portSelectBase(std::uint16_t base) {
  PortBackend *backend = portBackend();
  baseInForce() = backend ? backend->selectBase(base) : Failure{"no port backend selected"};
  return baseInForce();
}

bool portRead(std::uint16_t address, std::uint32_t &value) {
  PortBackend *backend = portBackend();
  std::uint8_t byte = 0;
  if (!backend || !backend->read(address, byte)) {
    return false;
  }
  // On failure `value` is left as it was; on success it holds only the byte, its upper bits
  // cleared.
  value = byte;
  return true;
}

void portWrite(std::uint16_t address, std::uint32_t value) {
  if (PortBackend *backend = portBackend()) {
    // Only the low byte goes out: 0x1234 writes 0x34. With no backend the write is dropped without
    // a word.
    backend->write(address, static_cast<std::uint8_t>(value & 0xFFU));
  }
}

const Result<> &portInForce() {
  return baseInForce();
}

const Result<> &lastPortShutdown() {
  return shutdownOutcome();
}

} // namespace platform
