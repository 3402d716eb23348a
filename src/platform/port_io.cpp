// port_io.cpp - backend registry and the port operations the driver uses.
#include "port_io.h"

#include "direct_backend.h"
#include "ppdev_backend.h"
#include "sim_backend.h"

#include <cstdlib>
#include <functional>

namespace platform {
namespace {

struct BackendEntry {
  std::string_view name;
  // Builds the backend, or says why its configuration is wrong.
  std::function<Result<std::unique_ptr<PortBackend>>(OutputMode mode)> create;
};

const std::vector<BackendEntry> &backendTable() {
  static const std::vector<BackendEntry> table = {
      {"sim", [](OutputMode mode) { return makeSimBackendFromEnvironment(mode); }},
      {"ppdev",
       [](OutputMode) -> Result<std::unique_ptr<PortBackend>> {
         return std::make_unique<PpdevPortBackend>();
       }},
      {"direct", [](OutputMode) { return makeDirectBackend(); }},
  };
  return table;
}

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

std::string joinedNames() {
  std::string names;
  for (const auto name : portBackendNames()) {
    names += names.empty() ? "" : ", ";
    names += name;
  }
  return names;
}

} // namespace

std::vector<std::string_view> portBackendNames() {
  std::vector<std::string_view> names;
  for (const auto &entry : backendTable()) {
    names.push_back(entry.name);
  }
  return names;
}

std::string chosenPortBackendName(std::optional<std::string_view> fromCommandLine) {
  if (fromCommandLine) {
    return std::string(*fromCommandLine);
  }
  if (const char *fromEnvironment = std::getenv("KDX620_IO"); fromEnvironment && *fromEnvironment) {
    return fromEnvironment;
  }
  return "sim";
}

Result<> selectPortBackend(std::string_view name, OutputMode mode) {
  for (const auto &entry : backendTable()) {
    if (entry.name == name) {
      auto backend = entry.create(mode);
      if (!backend) {
        return Failure{backend.why()};
      }
      installPortBackend(std::move(backend.value()));
      return {};
    }
  }
  return Failure{"unknown port backend \"" + std::string(name) +
                 "\"; valid names: " + joinedNames()};
}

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
  baseInForce() = Failure{"no port selected yet"};
  return backend->start();
}

Result<> portShutdown() {
  PortBackend *backend = portBackend();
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
  value = byte;
  return true;
}

void portWrite(std::uint16_t address, std::uint32_t value) {
  if (PortBackend *backend = portBackend()) {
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
