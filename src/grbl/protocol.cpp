// protocol.cpp - grbl 1.1's bytes, lines and numbers, read without a machine.
#include "grbl/protocol.h"

#include "gcode/interpreter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

namespace grbl {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// A number as grbl reads one: an optional sign, digits with at most one point, at `at`; moves
// `at` past it. Nothing when no digit is there.
std::optional<double> ReadNumber(std::string_view text, std::size_t &at) {
  std::size_t end = at;
  if (end < text.size() && (text[end] == '-' || text[end] == '+')) {
    ++end;
  }
  bool digits = false;
  bool point = false;
  // The scan stops at the first byte that is not a digit or the first point, so "1.2.3" reads as
  // 1.2 and leaves `at` on the second point; a bare sign or "." has no digit and leaves `at` where
  // it was.
  for (; end < text.size(); ++end) {
    if (std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
      digits = true;
    } else if (text[end] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) {
    return std::nullopt;
  }
  // std::from_chars takes a leading '-' but not a '+', so a plus sign is stepped over here; the
  // range check then refuses a partial parse. Example: "+2.5F" at 0 gives end 4 and value 2.5,
  // with `at` left at the F.
  const std::size_t skip = text[at] == '+' ? 1 : 0;
  double value = 0;
  const auto [rest, error] = std::from_chars(text.data() + at + skip, text.data() + end, value);
  if (error != std::errc() || rest != text.data() + end) {
    return std::nullopt;
  }
  at = end;
  return value;
}

// The line as grbl's pre-parser leaves a $ command: blanks and comments gone, letters upper case.
std::string Compact(std::string_view line) {
  // Example: " h x (home)" compacts to "HX"; a ';' drops the rest of the line, and a '(' with no
  // ')' drops everything after it.
  std::string compact;
  bool inComment = false;
  for (const char c : line) {
    if (inComment) {
      inComment = c != ')';
    } else if (c == '(') {
      inComment = true;
    } else if (c == ';') {
      break;
    } else if (!IsBlank(c)) {
      compact.push_back(Upper(c));
    }
  }
  return compact;
}

Refused Refuse(Error error, std::string why = {}) {
  return Refused{error, std::move(why)};
}

// One G word of a jog: the modes it may change for this jog alone.
std::optional<Refused> TakeJogCode(double code, Jog &jog, bool &unitsGiven, bool &distanceGiven) {
  // Each modal group may be named once per jog: a second G20/G21 or G90/G91 word is a modal group
  // violation, while G53 may repeat freely.
  const auto group = [](bool &given, std::optional<bool> &mode,
                        bool value) -> std::optional<Refused> {
    if (given) {
      return Refuse(Error::modalGroupViolation);
    }
    given = true;
    mode = value;
    return std::nullopt;
  };
  // Codes are compared as exact doubles, so G20.0 counts as G20 and G20.5 falls through to the
  // refusal.
  if (code == 20 || code == 21) {
    return group(unitsGiven, jog.inches, code == 20);
  }
  if (code == 90 || code == 91) {
    return group(distanceGiven, jog.incremental, code == 91);
  }
  if (code == 53) {
    jog.machineCoordinates = true;
    return std::nullopt;
  }
  return Refuse(Error::invalidJog, "a jog takes only G20, G21, G90, G91, G53, X, Y, Z and F");
}

// The words after $J=, compacted: grbl's rules for jogs.
std::variant<Jog, Refused> ParseJog(std::string_view words) {
  Jog jog;
  std::optional<double> feed;
  bool unitsGiven = false;
  bool distanceGiven = false;
  // Each word is a letter and then a number; a letter with no number is badNumberFormat. Letters
  // are already upper case from Compact, and an N word is read and ignored.
  for (std::size_t at = 0; at < words.size();) {
    const char letter = words[at++];
    if (std::isalpha(static_cast<unsigned char>(letter)) == 0) {
      return Refuse(Error::expectedCommandLetter);
    }
    const std::optional<double> value = ReadNumber(words, at);
    if (!value) {
      return Refuse(Error::badNumberFormat);
    }
    // The index into "XYZ" picks the slot in jog.axes; a slot that already holds a value means the
    // axis was repeated.
    const std::size_t axis = std::string_view("XYZ").find(letter);
    if (axis != std::string_view::npos) {
      if (jog.axes.at(axis)) {
        return Refuse(Error::repeatedWord);
      }
      jog.axes.at(axis) = *value;
    } else if (letter == 'F') {
      if (feed) {
        return Refuse(Error::repeatedWord);
      }
      feed = *value;
    } else if (letter == 'G') {
      if (auto refused = TakeJogCode(*value, jog, unitsGiven, distanceGiven)) {
        return *refused;
      }
    } else if (letter != 'N') {
      return Refuse(Error::invalidJog, "a jog takes only G20, G21, G90, G91, G53, X, Y, Z and F");
    }
  }
  // These checks run only after every word is read, in this order: no axis word, then a missing or
  // zero feed, then a negative feed.
  if (std::none_of(jog.axes.begin(), jog.axes.end(), [](const auto &a) { return a.has_value(); })) {
    return Refuse(Error::noAxisWords);
  }
  if (!feed || *feed == 0) {
    return Refuse(Error::undefinedFeedRate, "a jog needs its feed: F, per minute");
  }
  if (*feed < 0) {
    return Refuse(Error::negativeValue);
  }
  jog.feed = *feed;
  return jog;
}

// $N=value.
Request ParseSetting(std::string_view command) {
  // The caller only passes text that starts with a digit and holds '='. The part before '=' must
  // be all digits, so "1A=3" is invalidStatement, and the value must end the command, so "10=3X"
  // is badNumberFormat.
  const std::size_t equals = command.find('=');
  int number = 0;
  const auto [rest, error] = std::from_chars(command.data(), command.data() + equals, number);
  if (error != std::errc() || rest != command.data() + equals) {
    return Refuse(Error::invalidStatement);
  }
  std::size_t at = equals + 1;
  const std::optional<double> value = ReadNumber(command, at);
  if (!value || at != command.size()) {
    return Refuse(Error::badNumberFormat);
  }
  if (*value < 0) {
    return Refuse(Error::negativeValue);
  }
  return SetSetting{number, *value};
}

// A $ command, compacted, without its $.
Request ParseSystem(const std::string &command) {
  // Whole commands are matched exactly before the prefix tests below: "" (a lone $) is help and
  // "N" alone is the start-up line query, while "N0=..." is refused further down.
  static const std::pair<std::string_view, Request> kPlain[] = {
      {"", Query::help},         {"$", Query::settings},
      {"#", Query::offsets},     {"G", Query::parserState},
      {"I", Query::buildInfo},   {"N", Query::startupLines},
      {"C", Command::checkMode}, {"X", Command::unlock},
      {"SLP", Command::sleep},   {"H", Home{}},
      {"HX", Home{"x"}},         {"HY", Home{"y"}},
      {"HZ", Home{"z"}},
  };
  for (const auto &[name, request] : kPlain) {
    if (command == name) {
      return request;
    }
  }
  // rfind with position 0 is a prefix test.
  if (command.rfind("J=", 0) == 0) {
    auto jog = ParseJog(std::string_view(command).substr(2));
    if (auto *refused = std::get_if<Refused>(&jog)) {
      return std::move(*refused);
    }
    return std::get<Jog>(jog);
  }
  if (command.rfind("RST=", 0) == 0) {
    return Refuse(Error::invalidStatement,
                  "nothing to restore: the machine file holds the settings, kdx620 the offsets");
  }
  if (command.rfind('N', 0) == 0 || command.rfind("I=", 0) == 0) {
    return Refuse(Error::invalidStatement,
                  "no start-up lines or build text are kept: put such lines in the program");
  }
  // A digit-first command without '=', such as "10", falls through to invalidStatement.
  if (!command.empty() && std::isdigit(static_cast<unsigned char>(command.front())) != 0 &&
      command.find('=') != std::string::npos) {
    return ParseSetting(command);
  }
  return Refuse(Error::invalidStatement);
}

// Skips what G-code does not read as words: comments, named parameters <...> and expressions
// [...]; true when `at` stood at one, `at` then past it (or at the line's end).
bool SkipNonWord(std::string_view line, std::size_t &at) {
  // Requires at < line.size(). An unclosed '(', '<' or '[' swallows the rest of the line.
  const char c = line[at];
  if (c == ';') {
    at = line.size();
    return true;
  }
  const char close = c == '(' ? ')' : c == '<' ? '>' : c == '[' ? ']' : '\0';
  if (close == '\0') {
    return false;
  }
  const std::size_t end = line.find(close, at + 1);
  at = end == std::string_view::npos ? line.size() : end + 1;
  return true;
}

// Takes the first S word (with a number) out of `gcode.block`, blanked so that columns stay.
void TakeSpindleSpeed(Gcode &gcode) {
  // Blanks may stand between S and its number. Example: "G1 X1 S1200 F50" finds S at 6 and the
  // number ending at 11, so spindleSpeed is 1200 and the block becomes "G1 X1       F50". Only the
  // first S outside comments is taken; a later one stays for the interpreter.
  const std::string_view line = gcode.block;
  for (std::size_t at = 0; at < line.size();) {
    if (SkipNonWord(line, at)) {
      continue;
    }
    if (Upper(line[at]) != 'S') {
      ++at;
      continue;
    }
    std::size_t end = line.find_first_not_of(" \t", at + 1);
    end = end == std::string_view::npos ? line.size() : end;
    const std::optional<double> speed = ReadNumber(line, end);
    // A bad or negative S is left in the block untouched.
    if (!speed || *speed < 0) {
      return; // the interpreter says what is wrong with it
    }
    gcode.spindleSpeed = speed;
    std::fill(gcode.block.begin() + static_cast<std::ptrdiff_t>(at),
              gcode.block.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    return;
  }
}

// The block's N word, when it starts with one.
std::optional<std::uint32_t> LineNumberOf(std::string_view line) {
  // Only a leading N counts. It must be a whole number from 1 to 9999999, so N0 and N1.5 give
  // nothing. The block itself keeps the word.
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos || Upper(line[at]) != 'N') {
    return std::nullopt;
  }
  ++at;
  const std::optional<double> number = ReadNumber(line, at);
  if (!number || *number < 1 || *number > 9999999 || std::floor(*number) != *number) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*number);
}

} // namespace

std::optional<RealTime> RealTimeOf(unsigned char byte) {
  switch (byte) {
  // Any byte not listed, other than the accessory range below, is not real-time and goes on to the
  // line being built.
  case '?':
    return RealTime::statusReport;
  case '~':
    return RealTime::cycleStart;
  case '!':
  case 0x84:
    return RealTime::feedHold;
  case 0x18:
    return RealTime::softReset;
  case 0x85:
    return RealTime::jogCancel;
  case 0x90:
    return RealTime::feedReset;
  case 0x91:
    return RealTime::feedUpCoarse;
  case 0x92:
    return RealTime::feedDownCoarse;
  case 0x93:
    return RealTime::feedUpFine;
  case 0x94:
    return RealTime::feedDownFine;
  case 0x95:
    return RealTime::rapidFull;
  case 0x96:
    return RealTime::rapidHalf;
  case 0x97:
    return RealTime::rapidQuarter;
  default:
    break;
  }
  if ((byte >= 0x99 && byte <= 0x9E) || byte == 0xA0 || byte == 0xA1) {
    return RealTime::accessory;
  }
  return std::nullopt;
}

std::string Ok() {
  return std::string("ok").append(kLineEnd);
}

// The code is the enum's numeric value, e.g. error:20 for an enumerator whose value is 20.
std::string ErrorLine(Error error) {
  return "error:" + std::to_string(static_cast<int>(error)).append(kLineEnd);
}

std::string AlarmLine(Alarm alarm) {
  return "ALARM:" + std::to_string(static_cast<int>(alarm)).append(kLineEnd);
}

// '[' and ']' become parentheses so the text cannot close the [MSG:...] bracket early; control
// bytes and bytes past '~' become spaces.
std::string Message(std::string_view text) {
  std::string line = "[MSG:";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    line.push_back(c == '[' ? '(' : c == ']' ? ')' : byte < 0x20 || byte > 0x7E ? ' ' : c);
  }
  return line.append("]").append(kLineEnd);
}

// Real-time bytes are pulled out wherever they fall, even mid-line, and never stored.
void Receiver::take(std::string_view bytes, const std::function<void(RealTime)> &realTime) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (const auto command = RealTimeOf(byte)) {
      realTime(*command);
      continue;
    }
    // afterReturn_ lives across calls and is updated only for non-real-time bytes, so a CR and LF
    // split between two chunks, or with a real-time byte between them, still end one line. CR, LF
    // and CRLF each end one line; any other control byte is dropped.
    const bool afterReturn = std::exchange(afterReturn_, c == '\r');
    if (c == '\n' && afterReturn) {
      continue;
    }
    if (c == '\n' || c == '\r') {
      endLine();
    } else if (byte == '\t' || (byte >= 0x20 && byte < 0x7F)) {
      keep(c);
    }
  }
}

// heldBytes_ counts every byte held in the buffer across all queued lines, against kHeldBytes.
void Receiver::keep(char c) {
  if (spoiled_) {
    return; // the rest of a refused line is read and dropped at once, as grbl's is
  }
  if (heldBytes_ >= kHeldBytes) {
    spoiled_ = true; // dropped: the line is refused
    return;
  }
  ++heldBytes_;
  ++currentBytes_;
  if (inComment_) {
    inComment_ = c != ')';
  } else if (c == '(') {
    // A '(' after ';' opens no comment, since the rest of the line is already ignored.
    inComment_ = !inRest_;
  } else if (c == ';') {
    inRest_ = true;
  } else if (!IsBlank(c) && !inRest_ && ++counted_ > kLineCharacters) {
    spoiled_ = true;
  }
  if (current_.size() >= gcode::kMaxLineLength) {
    spoiled_ = true;
  }
  // A spoiled line keeps the bytes it already counted but stores nothing further.
  if (!spoiled_) {
    current_.push_back(c);
  }
}

void Receiver::endLine() {
  if (heldBytes_ < kHeldBytes) {
    ++heldBytes_; // the line's end
    ++currentBytes_;
  }
  // A zero count means every byte, the end included, came while the buffer was full. Any other
  // line is queued with its byte cost, spoiled or not, so that it gets its refusal in turn.
  if (currentBytes_ == 0) {
    countLost();
  } else {
    lines_.push_back({Line{std::move(current_), spoiled_}, currentBytes_});
  }
  current_.clear();
  currentBytes_ = 0;
  counted_ = 0;
  inComment_ = false;
  inRest_ = false;
  spoiled_ = false;
}

// A line that came while the buffer was full, end and all: it joins the lost lines just before
// it, if any, so that a flood costs one count rather than a place each.
void Receiver::countLost() {
  // Lost entries are marked by a byte cost of 0 and carry an empty, spoiled line.
  if (!lines_.empty() && lines_.back().bytes == 0) {
    ++lines_.back().count;
  } else {
    lines_.push_back({Line{{}, true}, 0});
  }
}

// A merged run of lost lines is handed out once per line it stands for, as copies, until its count
// reaches one.
std::optional<Line> Receiver::next() {
  if (lines_.empty()) {
    return std::nullopt;
  }
  if (lines_.front().count > 1) {
    --lines_.front().count;
    return lines_.front().line;
  }
  Held held = std::move(lines_.front());
  lines_.pop_front();
  // Popping frees the line's bytes, making room for lines still coming.
  heldBytes_ -= held.bytes;
  return std::move(held.line);
}

// Also drops the partial line and the pending CR state.
void Receiver::clear() {
  *this = Receiver{};
}

// A line of only blanks gives an empty request.
Request ParseLine(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return std::monostate{};
  }
  if (line[first] == '$') {
    return ParseSystem(Compact(line.substr(first + 1)));
  }
  // Unlike $ commands, G-code keeps the line as written, so columns in the block stay as the
  // sender sent them.
  Gcode gcode{std::string(line), std::nullopt, LineNumberOf(line)};
  TakeSpindleSpeed(gcode);
  return gcode;
}

std::optional<Error> ErrorOf(gcode::ErrorKind kind) {
  using gcode::ErrorKind;
  switch (kind) {
  case ErrorKind::repeatedWord:
    return Error::repeatedWord;
  case ErrorKind::axisWordsConflict:
    return Error::axisWordsConflict;
  case ErrorKind::modalGroup:
    return Error::modalGroupViolation;
  case ErrorKind::badNumber:
    return Error::badNumberFormat;
  case ErrorKind::axisWordsUnused:
    return Error::unusedAxisWords;
  case ErrorKind::valueWordsUnused:
    return Error::unusedValueWords;
  case ErrorKind::feedMissing:
    return Error::undefinedFeedRate;
  case ErrorKind::negativeValue:
    return Error::negativeValue;
  case ErrorKind::valueMissing:
    return Error::missingValueWord;
  case ErrorKind::axisWordsMissing:
    return Error::noAxisWords;
  case ErrorKind::arcCentreMissing:
    return Error::noOffsetsInPlane;
  case ErrorKind::arcRadius:
    return Error::arcRadiusError;
  case ErrorKind::arcTarget:
  case ErrorKind::moveTooLong:
    return Error::invalidTarget;
  case ErrorKind::lineTooLong:
    return Error::lineOverflow;
  case ErrorKind::unexpectedCharacter:
    return Error::expectedCommandLetter;
  case ErrorKind::softLimit:
    // A soft limit maps to no grbl error code.
    return std::nullopt;
  case ErrorKind::other:
  // other and stopped, like any value outside the cases above, become unsupportedCommand.
  case ErrorKind::stopped:
    break;
  }
  return Error::unsupportedCommand;
}

} // namespace grbl
