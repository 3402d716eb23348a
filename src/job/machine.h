// machine.h - the machine's configuration file (TOML): board settings, each axis's scale, travel
// and step rates, and the motion settings, checked whole before anything uses them.
#pragma once

#include "platform/port_io.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace job {

enum class StepMode { Half, Full };
enum class ReferenceLevel { High, Low };
enum class ReferenceLines { Single, Three };
// Which M codes switch pin 14: M3/M4 on and M5 off, M7/M8 on and M9 off, or none.
enum class Pin14Use { Spindle, Coolant, None };

// A tool of the tool table: what M6 tells the operator to insert, and the length G43 H takes.
struct Tool {
  std::string name;
  double lengthMm = 0;
};

struct BoardConfig {
  std::string port; // "lpt1", "lpt2" or a hexadecimal address such as "0xdf88", in lower case
  StepMode stepMode = StepMode::Half;
  int holdingPercent = 20;                                          // 0, 20 or 60
  platform::OutputMode output = platform::OutputMode::phaseLatches; // "phase", "clockdir"
  ReferenceLevel reference = ReferenceLevel::High;
  ReferenceLines referenceLines = ReferenceLines::Single;
  Pin14Use pin14 = Pin14Use::None;
};

struct AxisConfig {
  double stepsPerMm = 0; // table steps: half steps in half-step mode
  double minMm = 0;      // soft limits, machine coordinates
  double maxMm = 0;
  double homeMm = 0;          // where a finished reference run leaves the axis
  std::int32_t startFreq = 0; // steps/s
  std::int32_t maxFreq = 0;
  std::optional<double> accelerationMmS2; // unset: the motion setting's
  bool invertDirection = false; // the motor turns the other way: positive mm are negative steps
  bool homeAtMax = false;       // the reference switch is at max_mm's end, not min_mm's
};

struct MotionConfig {
  double rapidMmPerMin = 0; // G0
  std::int32_t rampMs = 0;
  std::int32_t refFreq = 0;   // steps/s
  std::int32_t refOffset = 0; // steps
  double arcToleranceMm = 0.002;
  std::optional<double> accelerationMmS2; // unset: derived from the ramp
  double junctionDeviationMm = 0.01;
  bool blend = true;
};

// A reference run gives up after this many times the axis's travel (as grbl does).
inline constexpr double kHomingSearchTravels = 1.5;

// A number as a file could have written it: a whole one of up to 15 digits in full (100000, not
// 1e+05), any other in its shortest form.
std::string NumberText(double value);

inline constexpr std::size_t kAxisX = 0;
inline constexpr std::size_t kAxisY = 1;
inline constexpr std::size_t kAxisZ = 2;

struct MachineConfig {
  BoardConfig board;
  std::array<AxisConfig, 3> axes; // x, y, z
  MotionConfig motion;
  std::string toolTable;     // [tools] table: the tool table file, beside the machine file
  std::map<int, Tool> tools; // the tool table's, by number; none without one
};

// What is wrong with a configuration: `message` starts with the key it is about
// ("axis.x.max_freq: 70000 is out of range 1 to 64000"). `line` is 0 when the file could not
// be read; `column` is 0 except for TOML syntax errors.
struct ConfigError {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string message;
};

// "file:line: message", "file:line:column: message" or "file: message", as the error has them.
std::string FormatConfigError(const ConfigError &error);

using MachineConfigResult = std::variant<MachineConfig, ConfigError>;

// The configuration in `text`; `fileName` is what errors name.
MachineConfigResult ParseMachineConfig(std::string_view text, std::string_view fileName);

// The configuration in the file at `path` (errors name the path as given).
MachineConfigResult LoadMachineConfig(const std::filesystem::path &path);

} // namespace job
