// kept_state.cpp - the board's state as a small JSON file, replaced atomically.
#include "config/kept_state.h"

#include "gcode/parameters.h"

#include "platform/files.h"
#include "platform/port_address.h"
#include "platform/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace config {
namespace {

using nlohmann::json;

constexpr const char *kFormat = "kdx620ctl board state 1";

// A state file is under 1 KiB: one many times larger is no state, and is not read whole.
constexpr std::size_t kMaxStateFileBytes = std::size_t{64} * 1024;
// A state's values nest three deep (the file, its axes, an axis): no deeper one is read on, so
// that no file can make the parser build more than a state holds.
constexpr int kMaxNesting = 3;

std::optional<std::filesystem::path> FromEnvironment(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

json GcodeJson(const GcodeKept &kept) {
  json parameters = json::object();
  for (const auto &[number, value] : kept.parameters) {
    parameters[std::to_string(number)] = value;
  }
  return {{"parameters", parameters},
          {"tool", kept.tool},
          {"tool_length_on", kept.toolLengthOn},
          {"tool_length_mm", kept.toolLengthMm}};
}

json StateJson(const BoardState &state) {
  json axes = json::array();
  for (const AxisPosition &axis : state.axes) {
    axes.push_back({{"steps", axis.steps}, {"known", axis.known}});
  }
  return {{"format", kFormat},
          {"step_mode", state.stepMode == 0 ? "half" : "full"},
          {"holding_item", state.holdingItem},
          {"pin14", state.pin14Level},
          {"output", state.outputMode == platform::OutputMode::phaseLatches ? "phase" : "clockdir"},
          {"phase_index", state.phaseIndex},
          {"phases_known", state.phasesKnown},
          {"axes", axes},
          {"gcode", GcodeJson(state.gcode)}};
}

[[noreturn]] void Refuse(const std::string &name, const std::string &problem) {
  throw std::out_of_range(name.empty() ? problem : name + ": " + problem);
}

// What a value that is not the one expected is: a number as written, anything else by its type.
std::string Found(const json &value) {
  return value.is_number() ? value.dump() : std::string(value.type_name());
}

// A value of the file, and the name its problems are told by ("axes[1].steps"); each reader
// takes exactly its own JSON type, so that no value is ever converted into another.
struct Field {
  const json &value;
  std::string name;

  Field operator[](const char *key) const {
    if (!value.is_object()) {
      Refuse(name, "expected an object, found " + Found(value));
    }
    const std::string path = name.empty() ? key : name + "." + key;
    const auto found = value.find(key);
    if (found == value.end()) {
      Refuse(path, "missing");
    }
    return {*found, path};
  }

  // The three items of an array, one per axis.
  std::array<Field, 3> Triple() const {
    if (!value.is_array()) {
      Refuse(name, "expected an array of three, found " + Found(value));
    }
    if (value.size() != 3) {
      Refuse(name, "expected three items, found " + std::to_string(value.size()));
    }
    return {Field{value[0], name + "[0]"}, Field{value[1], name + "[1]"},
            Field{value[2], name + "[2]"}};
  }

  // An integer in [low, high], high at least 0; 2.7 or 1e18 are no integers.
  std::int64_t Integer(std::int64_t low, std::int64_t high) const {
    if (!value.is_number_integer()) {
      Refuse(name, "expected an integer, found " + Found(value));
    }
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                          : value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
    if (!fits) {
      Refuse(name, value.dump() + " is out of range " + std::to_string(low) + " to " +
                       std::to_string(high));
    }
    return value.get<std::int64_t>();
  }

  // A finite number, integer or not.
  double Number() const {
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
      Refuse(name, "expected a number, found " + Found(value));
    }
    return value.get<double>();
  }

  bool Flag() const {
    if (!value.is_boolean()) {
      Refuse(name, "expected true or false, found " + Found(value));
    }
    return value.get<bool>();
  }

  std::string Text() const {
    if (!value.is_string()) {
      Refuse(name, "expected text, found " + Found(value));
    }
    return value.get<std::string>();
  }

  // A choice among two words, as 0 or 1.
  int Choice(const char *first, const char *second) const {
    const std::string text = Text();
    if (text != first && text != second) {
      Refuse(name, "\"" + platform::Excerpt(text) + "\" is neither " + first + " nor " + second);
    }
    return text == first ? 0 : 1;
  }
};

AxisPosition PositionOf(const Field &axis) {
  return {axis["steps"].Integer(-gcode::kMaxPositionSteps, gcode::kMaxPositionSteps),
          axis["known"].Flag()};
}

// The G-code's kept values: each parameter one LinuxCNC keeps, by its number.
GcodeKept GcodeOf(const Field &gcode) {
  GcodeKept kept;
  const Field parameters = gcode["parameters"];
  if (!parameters.value.is_object()) {
    Refuse(parameters.name, "expected an object, found " + Found(parameters.value));
  }
  for (const auto &[key, value] : parameters.value.items()) {
    const Field one{value, parameters.name + "." + key};
    char *end = nullptr;
    const long number = std::strtol(key.c_str(), &end, 10);
    if (key.empty() || *end != '\0' || number < 0 || number > gcode::ngc::kLastNumbered ||
        !gcode::ngc::IsPersistent(static_cast<int>(number))) {
      Refuse(one.name, "not a parameter that is kept between programs");
    }
    kept.parameters.emplace_back(static_cast<int>(number), one.Number());
  }
  kept.tool = static_cast<int>(gcode["tool"].Integer(0, 1'000'000'000));
  kept.toolLengthOn = gcode["tool_length_on"].Flag();
  kept.toolLengthMm = gcode["tool_length_mm"].Number();
  return kept;
}

BoardState StateOf(const json &file) {
  const Field root{file, ""};
  if (root["format"].Text() != kFormat) {
    throw std::out_of_range("not a kdx620ctl board state");
  }
  BoardState state;
  state.stepMode = root["step_mode"].Choice("half", "full");
  state.holdingItem = static_cast<int>(root["holding_item"].Integer(
      0, static_cast<std::int64_t>(commands::kHoldingPercents.size()) - 1));
  state.pin14Level = static_cast<int>(root["pin14"].Integer(0, 1));
  state.outputMode = root["output"].Choice("phase", "clockdir") == 0
                         ? platform::OutputMode::phaseLatches
                         : platform::OutputMode::clockDirection;
  const auto phases = root["phase_index"].Triple();
  const auto axes = root["axes"].Triple();
  for (std::size_t axis = 0; axis < 3; ++axis) {
    state.phaseIndex[axis] = static_cast<std::uint8_t>(phases[axis].Integer(0, 7));
    state.axes[axis] = PositionOf(axes[axis]);
  }
  state.phasesKnown = root["phases_known"].Flag();
  if (file.contains("gcode")) { // older states have none
    state.gcode = GcodeOf(root["gcode"]);
  }
  return state;
}

json ParseShallow(std::string_view text) {
  return json::parse(text, [](int depth, json::parse_event_t event, const json &) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxNesting) {
      throw std::out_of_range("nested deeper than a state");
    }
    return true;
  });
}

} // namespace

std::optional<std::filesystem::path> StateFolder() {
  if (auto folder = FromEnvironment("KDX620_STATE_DIR")) {
    return folder;
  }
  if (auto xdg = FromEnvironment("XDG_STATE_HOME")) {
    return *xdg / "kdx620";
  }
  if (auto home = FromEnvironment("HOME")) {
    return *home / ".local" / "state" / "kdx620";
  }
  return std::nullopt;
}

std::filesystem::path StateFile(const std::filesystem::path &folder, std::string_view backend,
                                std::uint16_t port) {
  return folder / (std::string(backend) + "-" + platform::hexAddress(port) + ".json");
}

std::string BoardStateText(const BoardState &state) {
  return StateJson(state).dump(2) + "\n";
}

platform::Result<BoardState> ParseBoardState(std::string_view text) {
  if (text.size() > kMaxStateFileBytes) {
    return platform::Failure{"it is larger than " + std::to_string(kMaxStateFileBytes / 1024) +
                             " KiB, far larger than a state"};
  }
  try {
    return StateOf(ParseShallow(text));
  } catch (const std::exception &error) {
    return platform::Failure{platform::WithShortQuotes(error.what())};
  }
}

platform::Result<std::optional<BoardState>> LoadBoardState(const std::filesystem::path &file) {
  auto text = platform::ReadFileIfPresent(file, kMaxStateFileBytes + 1);
  if (!text) {
    return platform::Failure{text.why()};
  }
  if (!text.value()) {
    return std::optional<BoardState>{};
  }
  auto state = ParseBoardState(*text.value());
  if (!state) {
    return platform::Failure{file.string() + " is damaged: " + state.why()};
  }
  return std::optional<BoardState>(std::move(state).value());
}

platform::Result<> SaveBoardState(const std::filesystem::path &file, const BoardState &state) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) {
    return platform::Failure{"cannot make " + file.parent_path().string() + ": " + error.message()};
  }
  return platform::WriteFileAtomically(file, BoardStateText(state));
}

platform::Result<> ForgetBoardState(std::string_view backend, std::uint16_t port) {
  const auto folder = StateFolder();
  if (!folder) {
    return {};
  }
  const std::filesystem::path file = StateFile(*folder, backend, port);
  // The G-code's offsets and stored positions, the tool and the settings hold whoever drives
  // the port: only where the motors stand is no longer known. A file that cannot be read is
  // marked all the same (with nothing kept); a damaged one is never read as known, and stays for
  // the operator to see.
  BoardState state;
  if (const auto text = platform::ReadFileIfPresent(file, kMaxStateFileBytes + 1);
      text && text.value()) {
    auto kept = ParseBoardState(*text.value());
    if (!kept) {
      return {};
    }
    state = std::move(kept).value();
  }
  state.phasesKnown = false;
  for (AxisPosition &axis : state.axes) {
    axis.known = false;
  }
  return SaveBoardState(file, state);
}

} // namespace config
