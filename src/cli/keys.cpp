// keys.cpp - the operator's keys, one at a time, from a terminal.
#include "keys.h"

#include <cerrno>
#include <unistd.h>

namespace cli {
namespace {

constexpr char kEscape = '\x1b';

// The key a CSI or SS3 sequence's final byte (and its number, for "ESC [ 5 ~") names.
std::optional<Key> SequenceKey(char final, std::string_view number) {
  switch (final) {
  case 'A':
    return Key::up;
  case 'B':
    return Key::down;
  case 'C':
    return Key::right;
  case 'D':
    return Key::left;
  case 'H':
    return Key::home;
  case '~':
    if (number == "5") {
      return Key::pageUp;
    }
    if (number == "6") {
      return Key::pageDown;
    }
    if (number == "1" || number == "7") {
      return Key::home;
    }
    return std::nullopt;
  default:
    return std::nullopt;
  }
}

} // namespace

std::vector<KeyPress> DecodeKeys(std::string_view bytes) {
  std::vector<KeyPress> keys;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const char c = bytes[at++];
    const bool introduces =
        c == kEscape && at < bytes.size() && (bytes[at] == '[' || bytes[at] == 'O');
    if (!introduces) {
      keys.push_back(c == kEscape ? KeyPress{Key::escape, 0} : KeyPress{Key::character, c});
      continue;
    }
    ++at; // '[' or 'O'
    const std::size_t numberStart = at;
    while (at < bytes.size() && ((bytes[at] >= '0' && bytes[at] <= '9') || bytes[at] == ';')) {
      ++at;
    }
    if (at == bytes.size()) {
      break; // cut off: nothing to tell
    }
    const std::string_view number = bytes.substr(numberStart, at - numberStart);
    if (const auto key = SequenceKey(bytes[at], number)) {
      keys.push_back({*key, 0});
    }
    ++at;
  }
  return keys;
}

TerminalKeys::TerminalKeys(int fd) : fd_(fd) {
  termios mode{};
  if (isatty(fd) == 0 || tcgetattr(fd, &mode) != 0) {
    return;
  }
  saved_ = mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &mode) != 0) {
    saved_.reset();
  }
}

TerminalKeys::~TerminalKeys() {
  if (saved_) {
    tcsetattr(fd_, TCSANOW, &*saved_);
  }
}

std::vector<KeyPress> TerminalKeys::take() {
  std::string bytes;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Called when the terminal is readable: nothing to read then means it hung up.
    ended_ = bytes.empty() && (n == 0 || errno != EAGAIN);
    break;
  }
  return DecodeKeys(bytes);
}

} // namespace cli
