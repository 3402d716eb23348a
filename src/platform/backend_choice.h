// backend_choice.h - the port backends by name (sim, ppdev, direct): which the operator asked
// for, and the one installed for the driver.
#pragma once

#include "port_io.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Names accepted by --io and KDX620_IO, in the order help texts list them.
std::vector<std::string_view> portBackendNames();

// The backend name the operator asked for: the command line wins over KDX620_IO; default "sim".
std::string chosenPortBackendName(std::optional<std::string_view> fromCommandLine);

// Creates and installs the named backend; fails for an unknown name or a backend whose
// configuration is wrong.
Result<> selectPortBackend(std::string_view name, OutputMode mode = OutputMode::phaseLatches);

} // namespace platform
