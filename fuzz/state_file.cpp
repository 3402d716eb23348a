// state_file.cpp - fuzzes the board's kept state: any bytes give a state whose every value lies
// in its range and which, written out, reads back as itself; or a short message of what is
// damaged. Never a position beyond what a double holds exactly.
#include "config/kept_state.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// A message quotes at most an excerpt of the file: it stays short whatever the input.
constexpr std::size_t kMaxMessage = 400;

bool InRange(const config::BoardState &state) {
  bool sound = state.stepMode >= 0 && state.stepMode <= 1 && state.holdingItem >= 0 &&
               state.holdingItem <= 2 && state.pin14Level >= 0 && state.pin14Level <= 1;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::int64_t steps = state.axes[axis].steps;
    sound = sound && state.phaseIndex[axis] <= 7 && steps >= -gcode::kMaxPositionSteps &&
            steps <= gcode::kMaxPositionSteps &&
            static_cast<std::int64_t>(static_cast<double>(steps)) == steps;
  }
  return sound;
}

bool Same(const config::BoardState &a, const config::BoardState &b) {
  bool same = a.stepMode == b.stepMode && a.holdingItem == b.holdingItem &&
              a.pin14Level == b.pin14Level && a.outputMode == b.outputMode &&
              a.phaseIndex == b.phaseIndex && a.phasesKnown == b.phasesKnown;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    same = same && a.axes[axis].steps == b.axes[axis].steps &&
           a.axes[axis].known == b.axes[axis].known;
  }
  return same;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto parsed =
      config::ParseBoardState(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!parsed) {
    if (parsed.why().empty() || parsed.why().size() > kMaxMessage) {
      std::abort();
    }
    return 0;
  }
  const auto again = config::ParseBoardState(config::BoardStateText(parsed.value()));
  if (!InRange(parsed.value()) || !again || !Same(again.value(), parsed.value())) {
    std::abort();
  }
  return 0;
}
