// commands.h - the operator's commands, as the window's controls and the command-line tool
// give them: each reads its values when it runs and calls the driver and the motion worker
// in a fixed order.
#pragma once

#include "lptt/lptt.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// A numeric field's text as a decimal integer: leading white space, an optional sign, then
// digits up to the first other character; no digits give 0; the value wraps modulo 2^32.
// The whole text counts, however long.
std::int32_t ConvertField(std::string_view text);

// The text without the characters below 33 (blanks, control characters) at either end.
std::string TrimBlanks(std::string_view text);

// Port choice: 0 LPT1 (0x378), 1 LPT2 (0x278), 2 the free address; anything else does nothing.
void SelectPort(int item, std::string_view freeAddress);

// The port as an operator names it in text: "lpt1" (item 0), "lpt2" (item 1), either case, or a
// hexadecimal address up to 0xffff (item 2, the free address).
struct PortChoice {
  int item = 2;
  std::string freeAddress = "0xdf88";
};
std::optional<PortChoice> ParsePortChoice(std::string_view text);
// The base address a choice selects (0x378, 0x278, or the free address).
std::uint16_t PortAddressOf(const PortChoice &choice);

// Holding current in % of the running current, by the item of the window's radio group
// (" 0%", " 20%", " 60%"); an item is also the driver's level.
inline constexpr std::array<int, lpt::kHoldingLevels> kHoldingPercents = {0, 20, 60};
inline constexpr int kDefaultHoldingItem = 1; // " 20%"

// Whether the board offers `percent`; the percentages as a message lists them ("0, 20 or 60").
bool IsHoldingPercent(int percent);
std::string HoldingPercentsText();
// The item of a percentage, and back; anything the board does not offer is the default item.
int HoldingItemOf(int percent);
int HoldingPercentOf(int item);

// Step mode (0 half, 1 full) and holding current (an item; anything else counts as the
// default), then the holding patterns to the board.
void ApplySchrittbetrieb(int stepMode, int levelItem);

// Pin 14: level 0 "reset", 1 "set"; waits for E1 first when asked (a stop request ending the
// wait leaves the pin).
void SetOutputPin(bool waitForE1, int level);

// Reference input polarity from the "highaktiv" button: down means low-active.
void SetRefPolarity(bool buttonDown);

// The settings the window starts with; the command-line tool may choose others.
struct StartUpSettings {
  int portItem = 2; // the free address
  std::string freeAddress = "0xdf88";
  int stepMode = 0; // half step
  int levelItem = kDefaultHoldingItem;
  int outputLevel = 0;
  bool lowActive = false;
  bool threeReferenceLines = false; // status lines 5, 6 and 7 instead of line 7 alone
  // A board driven by clock and direction lines gets no holding patterns: latch bytes on its
  // data lines would be clock edges.
  platform::OutputMode outputMode = platform::OutputMode::phaseLatches;
  // Where each axis's phase stands on the board when that is known (kept from an earlier
  // command): the holding patterns then latch what the board already holds, and nothing moves.
  // Unset, every axis starts at phase 0 as in the window.
  std::optional<std::array<std::uint8_t, 3>> phaseIndex;
};

// Opens port access and the counter (false, each reported, when either fails), then
// configures the board (ConfigureBoard).
bool StartUp(const StartUpSettings &settings);
// Opens port access and the counter alone; false, each reported, when either fails.
bool OpenPort();

// Configures the board as the window's start-up does: port, step mode and holding patterns,
// pin 14, and the reference input (the window's is always the single line).
void ConfigureBoard(const StartUpSettings &settings);
// The same on the port chosen already (SelectPort): for a caller that reads what it keeps of
// the port only once the port is its own.
void ConfigureSelectedPort(const StartUpSettings &settings);

// Before motion in clock/direction output: all clock lines low, so that the first step's clock
// rises (a falling clock is no step).
void PrepareOutput(platform::OutputMode mode);
// After motion: the holding patterns, for the phase latches only (on a clock/direction board
// latch bytes would be clock edges).
void HoldAfterMove(platform::OutputMode mode);

// The vector move: E1 first when asked, then the request read (from the window's fields, say),
// the move on a worker, and the holding patterns. With clock/direction output the clock lines
// are first brought low, so that the first step's clock rises, and no holding pattern is
// latched. A stop request pending after the wait skips the move. False only when no worker
// could be started.
bool Vektorfahrt(bool waitForE1, const std::function<lptt::VektorfahrtRequest()> &readRequest);

// One reference run of `axis`, with E1 first when asked and the holding patterns after, as for
// the vector move; the request is read for the axis after the wait. False only when no worker
// could be started.
using ReferenzfahrtReader = std::function<lptt::ReferenzfahrtRequest(char axis)>;
bool RefFahrtAxis(bool waitForE1, char axis, const ReferenzfahrtReader &readRequest);

// The order in which "all axes" are homed: z first, clear of the work, then x and y.
inline constexpr char kReferenceOrder[] = {'z', 'x', 'y'};

// Reference runs of z, then x, then y, each complete before the next; a stop request ends
// the sequence.
void ReferenzfahrtAll(bool waitForE1, const ReferenzfahrtReader &readRequest);

} // namespace commands
