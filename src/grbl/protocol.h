// protocol.h - grbl 1.1's serial protocol as text, without I/O or a machine: the real-time
// bytes picked out of what a sender writes, its lines and what each asks for, and grbl's numbers
// for what is refused. The link (grbl_link.h) acts on what this reads.
#pragma once

#include "gcode/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace grbl {

// The receive buffer a character-counting sender fills (grbl's RX buffer).
inline constexpr std::size_t kReceiveBufferBytes = 128;
// A line holds at most this many characters, blanks and comments left out (grbl's line buffer).
inline constexpr std::size_t kLineCharacters = 80;
// Bytes held for lines not yet taken; a sender that writes more loses them (as grbl's does past
// its buffer), and the line they belonged to is refused, so that no half line ever runs. Lines
// that come whole while the bytes held are at this bound are only counted, each refused in turn:
// what a sender writes ahead costs errors, never memory.
inline constexpr std::size_t kHeldBytes = 16384;

// What a real-time byte asks for; it never joins a line and gets no answer.
enum class RealTime {
  statusReport,   // ?
  cycleStart,     // ~
  feedHold,       // !, and 0x84 (no door: it holds)
  softReset,      // Ctrl-X
  jogCancel,      // 0x85
  feedReset,      // 0x90: 100 %
  feedUpCoarse,   // 0x91: +10 %
  feedDownCoarse, // 0x92
  feedUpFine,     // 0x93: +1 %
  feedDownFine,   // 0x94
  rapidFull,      // 0x95: 100 %
  rapidHalf,      // 0x96: 50 %
  rapidQuarter,   // 0x97: 25 %
  accessory,      // 0x99-0x9E, 0xA0, 0xA1: spindle overrides and toggles, taken and left alone
};

// The real-time command `byte` stands for, if any.
std::optional<RealTime> RealTimeOf(unsigned char byte);

// grbl's error numbers (error:N).
enum class Error {
  expectedCommandLetter = 1,
  badNumberFormat = 2,
  invalidStatement = 3,
  negativeValue = 4,
  notIdle = 8,
  lockedOut = 9,
  lineOverflow = 11,
  travelExceeded = 15,
  invalidJog = 16,
  unsupportedCommand = 20,
  modalGroupViolation = 21,
  undefinedFeedRate = 22,
  axisWordsConflict = 24,
  repeatedWord = 25,
  noAxisWords = 26,
  missingValueWord = 28,
  unusedAxisWords = 31,
  invalidTarget = 33,
  arcRadiusError = 34,
  noOffsetsInPlane = 35,
  unusedValueWords = 36,
};

// grbl's alarm numbers (ALARM:N).
enum class Alarm {
  hardLimit = 1,
  softLimit = 2,
  probeFailInitial = 4, // the probe was not in the state its move needs
  probeFailContact = 5, // the probing move ended without a change
  homingReset = 6,
  homingNoSwitch = 9,
};

// "ok", "error:N", "ALARM:N" and the other lines grbl writes, each with its end.
std::string Ok();
std::string ErrorLine(Error error);
std::string AlarmLine(Alarm alarm);
// "[MSG:text]", the text kept to one line without brackets.
std::string Message(std::string_view text);

// A line as the receiver took it.
struct Line {
  std::string text;      // without its end and the bytes dropped from it (control bytes)
  bool overflow = false; // longer than a line may be, or it lost bytes: refused whole
};

// Takes what a sender writes: real-time bytes at once, the rest as lines.
class Receiver {
public:
  // Each real-time byte goes to `realTime` at once, wherever it stands (inside a line or a
  // comment, as grbl does); other bytes are held until their line is taken. A line ends at \n
  // or \r (\r\n is one end); control bytes and other bytes above 0x7F are dropped.
  void take(std::string_view bytes, const std::function<void(RealTime)> &realTime);
  // The next whole line, taken out; nothing until one has come.
  std::optional<Line> next();
  // The bytes held: the receive buffer's fill.
  std::size_t held() const { return heldBytes_; }
  // Forgets everything held (a reset, a sender gone).
  void clear();

private:
  struct Held {
    Line line;
    std::size_t bytes;       // what it took in the buffer, its end included
    std::uint64_t count = 1; // the lines it stands for: lines lost whole are refused alike
  };
  void keep(char c);
  void endLine();
  void countLost();

  std::deque<Held> lines_;       // whole lines not yet taken
  std::string current_;          // the line coming
  std::size_t currentBytes_ = 0; // the bytes it took so far
  std::size_t heldBytes_ = 0;    // of all lines held, the one coming included
  std::size_t counted_ = 0;      // characters of the line coming that count toward its length
  bool inComment_ = false;       // within ( ) of the line coming
  bool inRest_ = false;          // after ; of the line coming
  bool spoiled_ = false;         // the line coming lost bytes or is too long
  bool afterReturn_ = false;     // the byte before was \r: a \n now ends nothing
};

// A jog: grbl's $J= line, its target still in the sender's words.
struct Jog {
  std::array<std::optional<double>, 3> axes; // X, Y, Z as written
  double feed = 0;                           // F, per minute in the units in force
  std::optional<bool> inches;                // G20 (true) or G21, for this jog only
  std::optional<bool> incremental;           // G91 (true) or G90, for this jog only
  bool machineCoordinates = false;           // G53
};

// A setting written: $N=value.
struct SetSetting {
  int number = 0;
  double value = 0;
};

// $H homes every axis; $HX, $HY, $HZ one.
struct Home {
  std::string axes; // "" for all, else "x", "y" or "z"
};

// The $ commands that only print.
enum class Query { help, settings, offsets, parserState, buildInfo, startupLines };
// The $ commands that change the state.
enum class Command { checkMode, unlock, sleep };

// A G-code block for the interpreter, with grbl's S word (spindle speed) taken out: pin 14 only
// switches, so S is taken and shown, as a grbl without a variable spindle takes it.
struct Gcode {
  std::string block;
  std::optional<double> spindleSpeed;
  std::optional<std::uint32_t> lineNumber; // N, for the status report's Ln:
};

// A line refused as it stands, and why (for a [MSG:] when grbl's number needs words).
struct Refused {
  Error error;
  std::string why;
};

// What a line asks for; std::monostate for an empty line (answered ok).
using Request = std::variant<std::monostate, Gcode, Query, Command, Home, SetSetting, Jog, Refused>;

// What `line` (without its end) asks for.
Request ParseLine(std::string_view line);

// The error grbl gives for a refused block of `kind`; none for a move outside the soft limits,
// which is an alarm.
std::optional<Error> ErrorOf(gcode::ErrorKind kind);

} // namespace grbl
