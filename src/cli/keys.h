// keys.h - single key presses from the operator's terminal: the terminal put in a mode that hands
// over each key as it is pressed (no line editing, no echo; Ctrl-C and Ctrl-Z stay signals), and
// the bytes of the keys decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

namespace cli {

enum class Key { character, left, right, up, down, pageUp, pageDown, home, escape };

struct KeyPress {
  Key key = Key::character;
  char character = 0; // for Key::character
  bool operator==(const KeyPress &) const = default;
};

// The keys in `bytes` as terminals send them (VT100/xterm sequences for the arrows, Page Up and
// Down and Home); a lone ESC is the Escape key, and a sequence not known is dropped whole.
std::vector<KeyPress> DecodeKeys(std::string_view bytes);

// While alive, the terminal on `fd` hands over keys as they are pressed; its mode is restored when
// it goes. Not active when `fd` is no terminal.
class TerminalKeys {
public:
  explicit TerminalKeys(int fd);
  ~TerminalKeys();
  TerminalKeys(const TerminalKeys &) = delete;
  TerminalKeys &operator=(const TerminalKeys &) = delete;

  bool active() const { return saved_.has_value(); }
  int descriptor() const { return fd_; }
  // The keys pressed since the last call, once the terminal is readable (poll says so).
  std::vector<KeyPress> take();
  // Whether the terminal was closed (no key will ever come again).
  bool ended() const { return ended_; }

private:
  int fd_;
  std::optional<termios> saved_;
  bool ended_ = false;
};

} // namespace cli
