// backend_choice.cpp - the table of port backends, and the choice among them.
#include "backend_choice.h"

#include "direct_backend.h"
#include "ppdev_backend.h"
#include "sim_backend.h"

#include <cstdlib>
#include <functional>
#include <memory>

namespace platform {
namespace {

struct BackendEntry {
  std::string_view name;
  // Builds the backend, or says why its configuration is wrong.
  std::function<Result<std::unique_ptr<PortBackend>>(OutputMode mode)> create;
};

const std::vector<BackendEntry> &backendTable() {
  // Built once, on first use, as a function-local static. Its order is the order of
  // portBackendNames and of the names listed in the unknown-name message.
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

std::string joinedNames() {
  std::string names;
  // A separator goes before every name but the first, giving "sim, ppdev, direct".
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
  // A name from the command line wins even when it is empty. An empty KDX620_IO counts as unset,
  // so the choice falls to "sim".
  if (fromCommandLine) {
    return std::string(*fromCommandLine);
  }
  if (const char *fromEnvironment = std::getenv("KDX620_IO"); fromEnvironment && *fromEnvironment) {
    return fromEnvironment;
  }
  return "sim";
}

Result<> selectPortBackend(std::string_view name, OutputMode mode) {
  // Names are matched exactly. If creating the backend fails, its reason is returned and nothing
  // is installed, so whatever was installed before stays.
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
  // An unknown name gets no fallback; the message quotes the name and lists every valid one.
  return Failure{"unknown port backend \"" + std::string(name) +
                 "\"; valid names: " + joinedNames()};
}

} // namespace platform
