// state.cpp - the board's state as a small JSON file, replaced atomically.
#include "job/state.h"

#include "platform/files.h"
#include "platform/port_address.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace job {
namespace {

using nlohmann::json;

// A file whose "format" value differs from this text is refused as damaged, before any other field
// is read.
constexpr const char *kFormat = "kdx620ctl board state 1";

// A state file is under 1 KiB: one many times larger is no state, and is not read whole.
constexpr std::size_t kMaxStateFileBytes = 64 * 1024;
// A state's values nest three deep (the file, its axes, an axis): no deeper one is read on, so
// that no file can make the parser build more than a state holds.
constexpr int kMaxNesting = 3;

// A variable that is set but empty counts as unset, so the next place in StateFolder's order is
// tried.
std::optional<std::filesystem::path> FromEnvironment(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

// Any stepMode other than 0 is written as "full", and any output mode other than phaseLatches as
// "clockdir".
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
          {"axes", axes}};
}

// Reads a value and checks it lies in [low, high].
template <typename T> T Within(const json &object, const char *key, T low, T high) {
  // A missing key or a value of the wrong type throws from the JSON library. LoadBoardState
  // reports these as damage, the same as a value out of range.
  const T value = object.at(key).get<T>();
  if (value < low || value > high) {
    throw std::out_of_range(std::string(key) + " out of range");
  }
  return value;
}

// The text of a choice among two words, as 0 or 1.
int Choice(const json &object, const char *key, const char *first, const char *second) {
  const std::string text = object.at(key).get<std::string>();
  if (text != first && text != second) {
    throw std::out_of_range(std::string(key) + ": " + text);
  }
  // The first word reads as 0 and the second as 1. StateOf relies on this: "half" is step mode 0
  // and "phase" is phaseLatches.
  return text == first ? 0 : 1;
}

BoardState StateOf(const json &object) {
  if (object.at("format").get<std::string>() != kFormat) {
    throw std::out_of_range("not a kdx620ctl board state");
  }
  BoardState state;
  state.stepMode = Choice(object, "step_mode", "half", "full");
  state.holdingItem = Within(object, "holding_item", 0, 2);
  state.pin14Level = Within(object, "pin14", 0, 1);
  state.outputMode = Choice(object, "output", "phase", "clockdir") == 0
                         ? platform::OutputMode::phaseLatches
                         : platform::OutputMode::clockDirection;
  const json &phases = object.at("phase_index");
  const json &axes = object.at("axes");
  // Both lists must hold exactly three entries, one per axis.
  if (phases.size() != 3 || axes.size() != 3) {
    throw std::out_of_range("three axes expected");
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    state.phaseIndex[axis] = static_cast<std::uint8_t>(phases[axis].get<int>() & 0xFF);
    if (phases[axis].get<int>() < 0 || phases[axis].get<int>() > 7) {
      throw std::out_of_range("phase index out of 0 to 7");
    }
    state.axes[axis] = {axes[axis].at("steps").get<std::int64_t>(),
                        axes[axis].at("known").get<bool>()};
  }
  state.phasesKnown = object.at("phases_known").get<bool>();
  return state;
}

// The callback runs as each object or array opens. One at depth kMaxNesting or deeper throws
// before its contents are built.
json ParseShallow(const std::string &text) {
  return json::parse(text, [](int depth, json::parse_event_t event, const json &) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxNesting) {
      throw std::out_of_range("nested deeper than a state");
    }
    return true;
  });
}

// The message names the file, then the reason, e.g. "<path> is damaged: pin14 out of range".
platform::Failure Damaged(const std::filesystem::path &file, const std::string &why) {
  return {file.string() + " is damaged: " + why};
}

} // namespace

// Order of precedence: KDX620_STATE_DIR is used as it stands, then XDG_STATE_HOME/kdx620, then
// HOME/.local/state/kdx620. With none of these set there is no folder.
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

// Each backend and port has its own file: the backend, a hyphen, hexAddress(port) and ".json".
std::filesystem::path StateFile(const std::filesystem::path &folder, std::string_view backend,
                                std::uint16_t port) {
  return folder / (std::string(backend) + "-" + platform::hexAddress(port) + ".json");
}

platform::Result<std::optional<BoardState>> LoadBoardState(const std::filesystem::path &file) {
  // The read is capped one byte past the maximum, so an oversized file shows up as too long
  // without being read whole.
  auto text = platform::ReadFileIfPresent(file, kMaxStateFileBytes + 1);
  if (!text) {
    return platform::Failure{text.why()};
  }
  // A missing file is not an error; it gives a result with no state.
  if (!text.value()) {
    return std::optional<BoardState>{};
  }
  if (text.value()->size() > kMaxStateFileBytes) {
    return Damaged(file, "it is larger than " + std::to_string(kMaxStateFileBytes / 1024) +
                             " KiB, far larger than a state");
  }
  try {
    return std::optional<BoardState>(StateOf(ParseShallow(*text.value())));
  } catch (const std::exception &error) {
    return Damaged(file, error.what());
  }
}

platform::Result<> SaveBoardState(const std::filesystem::path &file, const BoardState &state) {
  std::error_code error;
  // The folder is made before the write, so a first save into a new state folder does not fail.
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) {
    return platform::Failure{"cannot make " + file.parent_path().string() + ": " + error.message()};
  }
  // The JSON is written with an indent of two and a trailing newline.
  return platform::WriteFileAtomically(file, StateJson(state).dump(2) + "\n");
}

// Without a state folder there is nothing to forget, so this succeeds without doing anything.
// Otherwise the file is overwritten with a default BoardState rather than deleted.
platform::Result<> ForgetBoardState(std::string_view backend, std::uint16_t port) {
  const auto folder = StateFolder();
  if (!folder) {
    return {};
  }
  return SaveBoardState(StateFile(*folder, backend, port), BoardState{});
}

} // namespace job
