// script.cpp - reads and checks a kdx620ctl script before anything runs.
#include "script.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace cli {
namespace {

// The most characters Printable keeps from one line. Past that point, the rest of the line is
// dropped and a single "..." stands in for it.
constexpr std::size_t kShownLength = 80;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The line without a byte-order mark (first line only) and without its comment.
std::string Command(std::string line, int number) {
  if (number == 1 && line.rfind(kByteOrderMark, 0) == 0) {
    line.erase(0, kByteOrderMark.size());
  }
  // Everything from the first '#' on is dropped, so a command's own text can never hold a '#'.
  if (const auto comment = line.find('#'); comment != std::string::npos) {
    line.erase(comment);
  }
  return line;
}

bool Blank(const std::string &line) {
  // Only space, tab and carriage return count as blank, so a line holding just the '\r' of a CRLF
  // ending is skipped.
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

} // namespace

std::string Printable(const std::string &text) {
  std::string shown;
  std::size_t column = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Columns count characters as written, before escaping. With 80 kept, the 81st character of a
    // line adds "..." and it and all later ones are skipped until the next line feed. An escaped
    // control character takes one column but shows as four.
    if (c == '\n') {
      column = 0;
    } else if (++column > kShownLength) {
      if (column == kShownLength + 1) {
        shown += "...";
      }
      continue;
    }
    // Control characters other than the line feed, and DEL, show as \xNN; a tab becomes "\x09".
    // Bytes from 0x80 up pass unchanged.
    if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

// Why `command` cannot run within a script's one start-up, or nothing: another script, or a
// profile run on a simulated board of its own, which would take the port from the script.
const char *RefusedInScript(const CommandArgs &command) {
  if (std::holds_alternative<ScriptArgs>(command)) {
    return "a script cannot run another script";
  }
  if (const auto *profile = std::get_if<ProfileArgs>(&command); profile && profile->run) {
    return "profile --run takes a simulated board of its own: run it outside a script";
  }
  return nullptr;
}

std::optional<std::vector<ScriptLine>> ReadScript(const GlobalOptions &global,
                                                  const ScriptArgs &script) {
  std::ifstream file;
  // The name "-" reads standard input, and the directory check and open are skipped for it.
  std::istream *input = &std::cin;
  if (script.file != "-") {
    // The error_code overload does not throw. A missing or unreadable path gives false here and is
    // reported by the stream check below.
    if (std::error_code error; std::filesystem::is_directory(script.file, error)) {
      std::fprintf(stderr, "kdx620ctl: %s is a directory, not a script\n", script.file.c_str());
      return std::nullopt;
    }
    file.open(script.file);
    input = &file;
  }
  if (!*input) {
    std::fprintf(stderr, "kdx620ctl: cannot read %s\n", script.file.c_str());
    return std::nullopt;
  }
  std::vector<ScriptLine> lines;
  int number = 0;
  // number counts every physical line, blank and comment lines too, so messages name the line as
  // it stands in the file.
  for (std::string line; std::getline(*input, line);) {
    const std::string command = Command(line, ++number);
    if (Blank(command)) {
      continue;
    }
    const Parsed parsed = ParseScriptLine(command, global);
    const char *refused = parsed.invocation ? RefusedInScript(parsed.invocation->command) : nullptr;
    if (!parsed.invocation || refused != nullptr) {
      // The original line is shown, comment included, then the refusal or the parser's text. Only
      // the refusal gets a line feed added here.
      std::fprintf(stderr, "kdx620ctl: %s line %d: %s\n%s%s", script.file.c_str(), number,
                   Printable(line).c_str(),
                   refused != nullptr ? refused : Printable(parsed.text).c_str(),
                   refused != nullptr ? "\n" : "");
      // The first bad line ends reading and nothing is returned, so no line of a faulty script
      // runs.
      return std::nullopt;
    }
    lines.push_back({number, line, parsed.invocation->command});
  }
  // getline stopping at end of file sets eof and fail, not bad. bad marks a read error that would
  // otherwise pass as a shorter script.
  if (input->bad()) {
    std::fprintf(stderr, "kdx620ctl: reading %s failed\n", script.file.c_str());
    return std::nullopt;
  }
  return lines;
}

} // namespace cli
