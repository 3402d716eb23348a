// message.cpp - finds a line's last comment and fills parameters into DEBUG and PRINT text.
#include "gcode/message.h"

#include "gcode/text.h"

#include <array>
#include <cstdio>
#include <variant>

namespace gcode::ngc {

namespace {

constexpr int kDefaultDecimals = 6;
// A parameter in a message that has no value, as LinuxCNC shows it.
constexpr std::string_view kNoValue = "######";
// Longer parameter numbers than this name no parameter (and would overflow an int).
constexpr std::size_t kMaxNumberDigits = 6;

struct Kind {
  std::string_view word;
  MessageKind kind;
};

constexpr std::array<Kind, 3> kKinds = {
    {{"MSG", MessageKind::Msg}, {"DEBUG", MessageKind::Debug}, {"PRINT", MessageKind::Print}}};

// The text of the last comment of `line`: after ';', or inside the last "(...)".
std::optional<std::string_view> LastComment(std::string_view line) {
  std::optional<std::string_view> last;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] == ';') {
      return line.substr(at + 1);
    }
    if (line[at] == '(') {
      const std::size_t close = line.find(')', at);
      if (close == line.npos) {
        break; // the interpreter refuses the line
      }
      last = line.substr(at + 1, close - at - 1);
      at = close;
    }
  }
  return last;
}

// Whether `comment`, after blanks, starts with `word` in either case and a comma; moves
// `comment` past the comma.
bool TakeWord(std::string_view &comment, std::string_view word) {
  std::size_t at = 0;
  while (at < comment.size() && IsBlank(comment[at])) {
    ++at;
  }
  for (const char letter : word) {
    if (at >= comment.size() || Upper(comment[at]) != letter) {
      return false;
    }
    ++at;
  }
  if (at >= comment.size() || comment[at] != ',') {
    return false;
  }
  comment.remove_prefix(at + 1);
  return true;
}

// A parameter's value with `decimals` decimals, or LinuxCNC's mark for none.
std::string Formatted(const ParameterValue &value, int decimals) {
  const double *number = std::get_if<double>(&value);
  if (!number) {
    return std::string(kNoValue);
  }
  std::array<char, 512> text{}; // room for the largest double with nine decimals
  std::snprintf(text.data(), text.size(), "%.*f", decimals, *number);
  return text.data();
}

// The decimals a format at `at` ("%d", "%f", "%.Nf") chooses, moving `at` past it.
std::optional<int> TakeFormat(std::string_view text, std::size_t &at) {
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("%d") || rest.starts_with("%f")) {
    at += 2;
    return rest[1] == 'd' ? 0 : 4;
  }
  if (rest.size() >= 4 && rest.starts_with("%.") && IsDigit(rest[2]) && rest[3] == 'f') {
    at += 4;
    return rest[2] - '0';
  }
  return std::nullopt;
}

// The value of the parameter "#12" or "#<name>" at `at` (the '#'), moving `at` past it;
// nothing when no parameter reference stands there.
std::optional<ParameterValue> TakeParameter(std::string_view text, std::size_t &at,
                                            const Parameters &parameters) {
  std::size_t end = at + 1;
  if (end < text.size() && text[end] == '<') {
    const std::size_t close = text.find('>', end);
    if (close == text.npos) {
      return std::nullopt;
    }
    at = close + 1;
    return parameters.Get(text.substr(end + 1, close - end - 1));
  }
  while (end < text.size() && IsDigit(text[end])) {
    ++end;
  }
  const std::string_view digits = text.substr(at + 1, end - at - 1);
  if (digits.empty()) {
    return std::nullopt;
  }
  at = end;
  if (digits.size() > kMaxNumberDigits) {
    return ParameterValue(std::string(kNoValue));
  }
  return parameters.Get(std::stoi(std::string(digits)));
}

// DEBUG and PRINT text with its parameters filled in.
std::string Filled(std::string_view text, const Parameters &parameters) {
  std::string filled;
  int decimals = kDefaultDecimals;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '%') {
      if (const std::optional<int> chosen = TakeFormat(text, at)) {
        decimals = *chosen;
        continue;
      }
    }
    if (text[at] == '#') {
      if (const std::optional<ParameterValue> value = TakeParameter(text, at, parameters)) {
        filled += Formatted(*value, decimals);
        continue;
      }
    }
    filled += text[at++];
  }
  return filled;
}

} // namespace

std::optional<Message> FindMessage(std::string_view line, const Parameters &parameters) {
  std::optional<std::string_view> comment = LastComment(line);
  if (!comment) {
    return std::nullopt;
  }
  for (const Kind &kind : kKinds) {
    if (TakeWord(*comment, kind.word)) {
      const bool fill = kind.kind != MessageKind::Msg;
      return Message{kind.kind, fill ? Filled(*comment, parameters) : std::string(*comment)};
    }
  }
  return std::nullopt;
}

} // namespace gcode::ngc
