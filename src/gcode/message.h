// message.h - the active comments of a line: (MSG,text) for the operator, and (DEBUG,text)
// and (PRINT,text) with the parameters in their text filled in.
#pragma once

#include "gcode/parameters.h"

#include <optional>
#include <string>
#include <string_view>

namespace gcode::ngc {

enum class MessageKind {
  Msg,   // show the operator
  Debug, // show the operator, parameters filled in
  Print  // log, parameters filled in
};

struct Message {
  MessageKind kind;
  std::string text;
};

// The message of `line` when its last comment (the one after ';', else the last "(...)") is
// "(MSG,text)", "(DEBUG,text)" or "(PRINT,text)": the word in either case, blanks before it, the
// comma right after it, the text as written. In DEBUG and PRINT text "#12" and "#<name>" become
// their values with six decimals, "######" when they have none; "%d", "%f" and "%.Nf" (N of
// 0..9) before them choose 0, 4 or N decimals for the rest of the text.
std::optional<Message> FindMessage(std::string_view line, const Parameters &parameters);

} // namespace gcode::ngc
