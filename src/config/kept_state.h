// kept_state.h - what kdx620ctl keeps of a board between two commands, per port backend and port:
// where each axis's phase stands (so the next start-up latches what is already on the board and
// nothing moves), the settings, pin 14, and the machine position of each axis.
#pragma once

#include "commands/commands.h"
#include "gcode/settings.h"
#include "gcode/units.h"
#include "platform/port_io.h"
#include "platform/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

using gcode::GcodeKept;

struct AxisPosition {
  std::int64_t steps = 0; // machine position in table steps
  bool known = false;     // homed, declared, or kept since
};

struct BoardState {
  int stepMode = 0;                                // 0 half step, 1 full step
  int holdingItem = commands::kDefaultHoldingItem; // of commands::kHoldingPercents
  int pin14Level = 0;                              // 0 reset (low), 1 set (high)
  platform::OutputMode outputMode = platform::OutputMode::phaseLatches;
  std::array<std::uint8_t, 3> phaseIndex{};
  // False when something other than kdx620ctl may have stepped the motors since (the window),
  // or a command ended without saving (killed during a move).
  bool phasesKnown = false;
  std::array<AxisPosition, 3> axes{};
  GcodeKept gcode;
};

// Where states are kept: KDX620_STATE_DIR, else $XDG_STATE_HOME/kdx620, else
// ~/.local/state/kdx620; nothing when none of these is set.
std::optional<std::filesystem::path> StateFolder();

// The file of one backend and port in `folder`: "sim-0xdf88.json".
std::filesystem::path StateFile(const std::filesystem::path &folder, std::string_view backend,
                                std::uint16_t port);

// The state as its file holds it (JSON), and back; a text that kdx620ctl could not have written
// (one larger than 64 KiB among them) fails with what is wrong with it.
std::string BoardStateText(const BoardState &state);
platform::Result<BoardState> ParseBoardState(std::string_view text);

// The state in `file`; nothing when there is none; fails when it is damaged.
platform::Result<std::optional<BoardState>> LoadBoardState(const std::filesystem::path &file);

// Writes `state` to `file` atomically, making its folder when needed.
platform::Result<> SaveBoardState(const std::filesystem::path &file, const BoardState &state);

// Says in the state of `backend` and `port` that its phases and positions are no longer known
// (another program, the window, drives that port now, or a command whose end may never come),
// keeping the rest: the G-code's offsets, stored positions and tool above all. A damaged state is
// left as it is.
platform::Result<> ForgetBoardState(std::string_view backend, std::uint16_t port);

} // namespace config
