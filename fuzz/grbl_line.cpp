// grbl_line.cpp - fuzzes what `kdx620ctl serve` makes of a sender's bytes: any bytes, taken whole
// or byte by byte, give the same lines and real-time commands; no line holds a control or real-time
// byte or runs past its bound; the receive buffer stays bounded; and every line asks for something
// sound (a jog with a finite feed above 0 and an axis, a setting not negative, a G-code block as
// long as its line with a spindle speed not negative) or is refused with one of grbl's numbers.
#include "grbl/protocol.h"

#include "gcode/interpreter.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace grbl;

void Require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

void CheckRequest(const Request &request, const std::string &line) {
  static const std::set<int> kErrors = {1,  2,  3,  4,  8,  9,  11, 15, 16, 20, 21,
                                        22, 24, 25, 26, 28, 31, 33, 34, 35, 36};
  if (const auto *jog = std::get_if<Jog>(&request)) {
    Require(std::isfinite(jog->feed) && jog->feed > 0);
    bool anyAxis = false;
    for (const auto &axis : jog->axes) {
      Require(!axis || std::isfinite(*axis));
      anyAxis = anyAxis || axis.has_value();
    }
    Require(anyAxis);
  } else if (const auto *setting = std::get_if<SetSetting>(&request)) {
    Require(std::isfinite(setting->value) && setting->value >= 0);
  } else if (const auto *gcode = std::get_if<Gcode>(&request)) {
    Require(gcode->block.size() == line.size());
    Require(!gcode->spindleSpeed ||
            (std::isfinite(*gcode->spindleSpeed) && *gcode->spindleSpeed >= 0));
    Require(!gcode->lineNumber || (*gcode->lineNumber >= 1 && *gcode->lineNumber <= 9999999));
  } else if (const auto *refused = std::get_if<Refused>(&request)) {
    Require(kErrors.count(static_cast<int>(refused->error)) == 1);
  }
}

// What the receiver makes of `bytes` given `chunk` bytes at a time: the lines (a refused one as
// "\x01"), then the real-time commands.
std::vector<std::string> Received(std::string_view bytes, std::size_t chunk) {
  Receiver receiver;
  std::vector<std::string> seen;
  std::string realTime;
  const std::function<void(RealTime)> collect = [&realTime](RealTime command) {
    realTime.push_back(static_cast<char>('a' + static_cast<int>(command)));
  };
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    receiver.take(bytes.substr(at, chunk), collect);
    Require(receiver.held() <= kHeldBytes);
    while (const auto line = receiver.next()) {
      Require(line->text.size() <= gcode::kMaxLineLength);
      for (const char c : line->text) {
        const auto byte = static_cast<unsigned char>(c);
        Require((byte >= 0x20 && byte < 0x7F) || byte == '\t');
        Require(!RealTimeOf(byte));
      }
      seen.push_back(line->overflow ? std::string("\x01") : line->text);
      if (!line->overflow) {
        CheckRequest(ParseLine(line->text), line->text);
      }
    }
  }
  seen.push_back(realTime);
  return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const std::vector<std::string> whole = Received(bytes, bytes.size() + 1);
  Require(Received(bytes, 1) == whole);
  return 0;
}
