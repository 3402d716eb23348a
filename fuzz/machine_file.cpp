// machine_file.cpp - fuzzes the machine file: any bytes give a configuration in which every move
// within an axis's soft limits, and from 0 to them, is one move of the driver (signed 32-bit
// steps), or an error at a line of the input whose message quotes only excerpts of it.
#include "config/machine_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

namespace {

constexpr std::string_view kFile = "machine.toml";
// The longest message: the key, an excerpt of 40 characters and the words around them, or
// toml++'s own message, which it cuts at 511 bytes.
constexpr std::size_t kMaxMessage = 600;

// The most steps of one move of the driver, whose count is signed 32 bits.
constexpr double kMaxMoveSteps = std::numeric_limits<std::int32_t>::max();

bool FitsOneMove(double steps) {
  return std::abs(steps) <= kMaxMoveSteps;
}

bool Sound(const config::AxisConfig &axis) {
  const bool scaled = axis.stepsPerMm >= 0.1 && axis.stepsPerMm <= 100000;
  const bool ordered = axis.minMm < axis.maxMm && axis.homeMm >= axis.minMm &&
                       axis.homeMm <= axis.maxMm && axis.startFreq >= 1 &&
                       axis.startFreq <= axis.maxFreq && axis.maxFreq <= 64000;
  // Positions in steps as the planner rounds them.
  const double lowest = std::round(axis.minMm * axis.stepsPerMm);
  const double highest = std::round(axis.maxMm * axis.stepsPerMm);
  return scaled && ordered && FitsOneMove(lowest) && FitsOneMove(highest) &&
         FitsOneMove(highest - lowest);
}

std::uint32_t LineCount(std::string_view text) {
  return static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto result = config::ParseMachineConfig(text, kFile);
  if (const auto *error = std::get_if<config::ConfigError>(&result)) {
    const std::string message = config::FormatConfigError(*error);
    if (error->file != kFile || error->line < 1 || error->line > LineCount(text) ||
        error->message.empty() || message.size() > kMaxMessage) {
      std::abort();
    }
    return 0;
  }
  const auto &config = std::get<config::MachineConfig>(result);
  if (!std::all_of(config.axes.begin(), config.axes.end(), Sound)) {
    std::abort();
  }
  return 0;
}
