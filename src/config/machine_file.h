// machine_file.h - the machine's configuration file (TOML): board settings, each axis's scale,
// travel and step rates, and the motion settings, checked whole before anything uses them.
#pragma once

#include "commands/commands.h"
#include "gcode/settings.h"
#include "gcode/units.h"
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

namespace config {

enum class StepMode { Half, Full };
enum class ReferenceLevel { High, Low };
enum class ReferenceLines { Single, Three };
using gcode::Pin14Use;
using gcode::Tool;

struct BoardConfig {
  std::string port; // "lpt1", "lpt2" or a hexadecimal address such as "0xdf88", in lower case
  StepMode stepMode = StepMode::Half;
  int holdingPercent = commands::kHoldingPercents[commands::kDefaultHoldingItem];
  platform::OutputMode output = platform::OutputMode::phaseLatches; // "phase", "clockdir"
  ReferenceLevel reference = ReferenceLevel::High;
  ReferenceLines referenceLines = ReferenceLines::Single;
  Pin14Use pin14 = Pin14Use::None;
  double spindleDelaySeconds = 0; // the spindle's spin-up, waited for after M3/M4 (pin14 spindle)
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
  std::optional<double> safeZMm; // where z may cross the work, machine mm; unset: z's max_mm
};

struct MachineConfig;
// The height z crosses the work at: safe_z_mm, else the top of z's travel.
double SafeZ(const MachineConfig &machine);

// A reference run gives up after this many times the axis's travel (as grbl does).
inline constexpr double kHomingSearchTravels = 1.5;

inline constexpr std::size_t kAxisX = 0;
inline constexpr std::size_t kAxisY = 1;
inline constexpr std::size_t kAxisZ = 2;

// The probe's input on a status line: pin 15, or pin 10 or 12 where the reference input takes
// status line 7 alone; a touch pulls it low (or drives it high).
struct ProbeConfig {
  int pin = 15;
  bool activeHigh = false;
};

struct MachineConfig {
  BoardConfig board;
  std::array<AxisConfig, 3> axes; // x, y, z
  MotionConfig motion;
  std::string toolTable;            // [tools] table: the tool table file, beside the machine file
  std::map<int, Tool> tools;        // the tool table's, by number; none without one
  std::optional<ProbeConfig> probe; // [probe]; none: the machine has no probe
};

// Steps per mm of each axis.
gcode::AxisScales ScalesOf(const MachineConfig &machine);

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

// The settings a machine gives a program that starts at `start`: each axis's home_mm,
// arc_tolerance_mm, rapid_mm_min, pin14 and spindle_delay_s.
gcode::GcodeSettings GcodeSettingsFor(const MachineConfig &machine, const gcode::Vec3 &start);

} // namespace config
