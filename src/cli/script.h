// script.h - kdx620ctl's scripts: one command a line, all checked before any runs.
#pragma once

#include "arguments.h"

#include <optional>
#include <string>
#include <vector>

namespace cli {

struct ScriptLine {
  int number = 0;
  std::string text; // as the operator wrote it, for messages
  CommandArgs command;
};

// The script's commands (blank lines and # comments, also at a line's end, skipped; a UTF-8
// byte-order mark accepted), or nothing with the reason printed to stderr.
std::optional<std::vector<ScriptLine>> ReadScript(const GlobalOptions &global,
                                                  const ScriptArgs &script);

// Text fit for a terminal: control characters escaped (line feeds kept), each line cut to a
// sane length.
std::string Printable(const std::string &text);

} // namespace cli
