// commands.cpp - the operator's command sequences, shared by the window and kdx620ctl.
#include "commands.h"

#include "stop_signals.h"

#include <algorithm>
#include <cctype>

#include "lpt/lpt.h"
#include "platform/text.h"

namespace commands {
namespace {

// A pending stop request of any kind counts as stopping.
bool Stopping() {
  return lpt::PendingStop() != lpt::StopRequest::none;
}

// Valid items are 0 to 2, the indexes of kHoldingPercents.
bool IsHoldingItem(int item) {
  return item >= 0 && static_cast<std::size_t>(item) < kHoldingPercents.size();
}

// The driver's holding-current level of an item of the group.
int HoldingLevel(int levelItem) {
  // An out-of-range item, such as 5 or -1, becomes the default item 1.
  return IsHoldingItem(levelItem) ? levelItem : kDefaultHoldingItem;
}

} // namespace

void PrepareOutput(platform::OutputMode mode) {
  if (mode == platform::OutputMode::clockDirection) {
    lpt::SetDataBits(
        lpt::clockBit[lpt::xAxis] | lpt::clockBit[lpt::yAxis] | lpt::clockBit[lpt::zAxis], 0);
  }
}

void HoldAfterMove(platform::OutputMode mode) {
  if (mode == platform::OutputMode::phaseLatches) {
    lpt::OutputRuhestrom(1);
  }
}

namespace {

// E1 first when asked, then the request read, the motion on a worker, and the holding patterns;
// a stop request pending after the wait skips the motion. False when no worker could be started.
template <typename Request>
bool RunMotion(bool waitForE1, const std::function<Request()> &readRequest) {
  // The request is read only after the E1 wait, so it takes the values as they stand when the
  // motion starts.
  lpt::WaitForE1(waitForE1 ? 1 : 0);
  const Request request = readRequest();
  // A skipped motion still returns true, because false is kept for a worker that could not be
  // started.
  if (Stopping()) {
    return true;
  }
  PrepareOutput(request.outputMode);
  bool ran = false;
  {
    // moving covers lptt::Run alone; the holding patterns are set after it ends.
    const MotionScope moving;
    ran = lptt::Run(request);
  }
  HoldAfterMove(request.outputMode);
  return ran;
}

} // namespace

// Example: "  -12x" skips the blanks, takes the sign, reads 12, stops at 'x' and gives -12.
// Unsigned arithmetic wraps, so "4294967297" gives 1.
std::int32_t ConvertField(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && platform::IsCSpace(text[at])) {
    ++at;
  }
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  std::uint32_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10U + static_cast<std::uint32_t>(text[at] - '0');
  }
  return static_cast<std::int32_t>(negative ? 0U - value : value);
}

std::string TrimBlanks(std::string_view text) {
  // The cast keeps bytes from 128 up as non-blank; only space and the control characters below it
  // are trimmed.
  const auto isBlank = [](char c) { return static_cast<unsigned char>(c) < 33; };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && isBlank(text[first])) {
    ++first;
  }
  while (last > first && isBlank(text[last - 1])) {
    --last;
  }
  return std::string(text.substr(first, last - first));
}

void SelectPort(int item, std::string_view freeAddress) {
  switch (item) {
  case 0:
    lpt::SetPortAddress("0x378");
    break;
  case 1:
    lpt::SetPortAddress("0x278");
    break;
  case 2:
    // The free address is trimmed first. Items other than 0 to 2 leave the port as it was.
    lpt::SetPortAddress(TrimBlanks(freeAddress).c_str());
    break;
  default:
    break;
  }
}

std::optional<PortChoice> ParsePortChoice(std::string_view text) {
  std::string lower(text);
  // tolower is given the unsigned char value, since a negative char is not a valid argument.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "lpt1" || lower == "lpt2") {
    return PortChoice{lower == "lpt1" ? 0 : 1, {}};
  }
  // The address is parsed and kept as written, not in its lowercased form.
  if (!platform::ParseAddress(text)) {
    return std::nullopt;
  }
  return PortChoice{2, std::string(text)};
}

std::uint16_t PortAddressOf(const PortChoice &choice) {
  switch (choice.item) {
  case 0:
    return 0x378;
  case 1:
    return 0x278;
  default:
    // A free address that does not parse gives 0.
    return platform::ParseAddress(choice.freeAddress).value_or(0);
  }
}

bool IsHoldingPercent(int percent) {
  return std::find(kHoldingPercents.begin(), kHoldingPercents.end(), percent) !=
         kHoldingPercents.end();
}

std::string HoldingPercentsText() {
  return platform::ListText(kHoldingPercents, "or");
}

int HoldingItemOf(int percent) {
  const auto found = std::find(kHoldingPercents.begin(), kHoldingPercents.end(), percent);
  // Example: 60 gives item 2, while 50, which the board does not offer, gives the default item 1.
  return found != kHoldingPercents.end() ? static_cast<int>(found - kHoldingPercents.begin())
                                         : kDefaultHoldingItem;
}

int HoldingPercentOf(int item) {
  return kHoldingPercents[static_cast<std::size_t>(IsHoldingItem(item) ? item
                                                                       : kDefaultHoldingItem)];
}

void ApplySchrittbetrieb(int stepMode, int levelItem) {
  lpt::SetSchrittbetrieb(stepMode, HoldingLevel(levelItem));
  // The holding patterns go out after the step mode and level are set.
  lpt::OutputRuhestrom(1);
}

void SetOutputPin(bool waitForE1, int level) {
  lpt::WaitForE1(waitForE1 ? 1 : 0);
  // A stop request pending after the wait leaves the pin unchanged.
  if (!Stopping()) {
    lpt::SetControlBit(lpt::kPin14, level);
  }
}

void SetRefPolarity(bool buttonDown) {
  // The first argument 1 selects the single reference line, as ConfigureSelectedPort passes it
  // when threeReferenceLines is false.
  lpt::SetRefInput(1, buttonDown ? 0 : 1);
}

bool OpenPort() {
  if (!lpt::LptOpen()) {
    return false;
  }
  // When the counter fails, port access is closed again, so neither is left open alone.
  if (!lpt::TimerOpen()) {
    lpt::LptClose();
    return false;
  }
  return true;
}

bool StartUp(const StartUpSettings &settings) {
  if (!OpenPort()) {
    return false;
  }
  ConfigureBoard(settings);
  return true;
}

void ConfigureBoard(const StartUpSettings &settings) {
  SelectPort(settings.portItem, settings.freeAddress);
  ConfigureSelectedPort(settings);
}

void ConfigureSelectedPort(const StartUpSettings &settings) {
  if (settings.phaseIndex) {
    // The kept phases are in place before the holding patterns, so the patterns latch what the
    // board holds.
    std::copy(settings.phaseIndex->begin(), settings.phaseIndex->end(), lpt::LptState.phaseIndex);
  }
  // Clock/direction boards get the step mode and level only, with no holding patterns.
  if (settings.outputMode == platform::OutputMode::phaseLatches) {
    ApplySchrittbetrieb(settings.stepMode, settings.levelItem);
  } else {
    lpt::SetSchrittbetrieb(settings.stepMode, HoldingLevel(settings.levelItem));
  }
  // At start-up, pin 14 is set without waiting for E1.
  SetOutputPin(false, settings.outputLevel);
  lpt::SetRefInput(settings.threeReferenceLines ? 0 : 1, settings.lowActive ? 0 : 1);
}

bool Vektorfahrt(bool waitForE1, const std::function<lptt::VektorfahrtRequest()> &readRequest) {
  return RunMotion(waitForE1, readRequest);
}

bool RefFahrtAxis(bool waitForE1, char axis, const ReferenzfahrtReader &readRequest) {
  // The lambda holds readRequest by reference. That is enough here because RunMotion calls it
  // before returning.
  return RunMotion(waitForE1, std::function<lptt::ReferenzfahrtRequest()>(
                                  [&readRequest, axis] { return readRequest(axis); }));
}

void ReferenzfahrtAll(bool waitForE1, const ReferenzfahrtReader &readRequest) {
  // A stop request is checked before each axis. A failed axis does not stop the ones after it,
  // since RefFahrtAxis's result is not used.
  for (const char axis : kReferenceOrder) {
    if (Stopping()) {
      return;
    }
    RefFahrtAxis(waitForE1, axis, readRequest);
  }
}

} // namespace commands
