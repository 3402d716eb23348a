// flow.h - o-word control flow over a whole program: subroutines and their calls,
// if/elseif/else, while, do/while, repeat, break and continue. A pre-scan matches the blocks of
// the program's lines; a runner then walks them, running the o-word lines itself and handing
// every other line to the interpreter to run as G-code.
#pragma once

#include "gcode/error.h"
#include "gcode/parameters.h"
#include "gcode/program_text.h"
#include "gcode/settings.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gcode::ngc {

// Enough for any real program, few enough that an endless loop ends within seconds.
inline constexpr std::uint64_t kDefaultMaxExecutedLines = gcode::kDefaultMaxExecutedLines;
// O-word lines a program may have: their blocks are matched and kept (some 140 bytes each) while
// the lines of G-code are read again as they run, so this bounds a program's memory; real
// programs have tens or hundreds.
inline constexpr std::size_t kMaxOWordLines = 250'000;
// LinuxCNC's ten levels: the main program and nine nested calls.
inline constexpr std::size_t kDefaultMaxCallDepth = 9;

struct FlowLimits {
  std::uint64_t maxExecutedLines = kDefaultMaxExecutedLines;
  std::size_t maxCallDepth = kDefaultMaxCallDepth;
};

enum class OWord {
  Sub,
  Endsub,
  Call,
  Return,
  If,
  Elseif,
  Else,
  Endif,
  While, // the head of a while loop
  Endwhile,
  Do,
  DoWhile, // the "while" that ends a do loop
  Repeat,
  Endrepeat,
  Break,
  Continue
};

inline constexpr std::size_t kNoLine = std::numeric_limits<std::size_t>::max();

// An o-word line as the pre-scan reads and matches it; lines are 0-based indices.
struct OLine {
  std::uint64_t offset = 0;    // where the line begins in the program's text (read again to run)
  std::uint64_t following = 0; // where the line after it begins
  OWord word = OWord::Sub;
  std::string label;       // "100" or "<name>"; empty for a call's computed label (o[#1+2])
  std::size_t labelAt = 0; // where the label starts, after the 'o'
  std::size_t rest = 0;    // where the line goes on after the keyword: condition, arguments, value
  std::size_t start = kNoLine; // a block's first line: its sub, if, while, do or repeat
  std::size_t next = kNoLine;  // if, elseif: the next branch (elseif, else or endif)
  std::size_t end = kNoLine; // a block's last line: endsub, endif, endwhile, do's while, endrepeat
};

// Whether `line` is an o-word line (a program number, "O1001" alone, is none).
bool IsOWordLine(std::string_view line);

// A program's lines with their o-word blocks matched. Only the o-word lines are kept; the lines
// of G-code are read from the program's text when they run, so that its memory grows with its
// o-words, not with its lines.
class FlowProgram {
public:
  // The program, or the first malformed structure: a block never closed, a closing word
  // without its opening, a label used twice, a call of a subroutine that is nowhere defined; or
  // a line longer than kMaxLineLength, or a text that could not be read.
  static std::variant<FlowProgram, GcodeError> Scan(const ProgramText &text);

  std::size_t Size() const { return lines_; }
  // The line at `index`, valid until the next call; fast in the order a run reads them (the
  // line after the last one read, or after an o-word line).
  std::variant<std::string_view, GcodeError> Line(std::size_t index) const;
  // The o-word of a line; nothing for a line of G-code (or a blank one, or a comment).
  const OLine *OWordOf(std::size_t index) const;
  // The line of "oN sub" for `label` ("100", "<name>"); kNoLine when there is none.
  std::size_t Subroutine(const std::string &label) const;

private:
  using OWords = std::map<std::size_t, OLine>;
  using Subroutines = std::map<std::string, std::size_t, std::less<>>;

  FlowProgram(const ProgramText &text, std::size_t lines, OWords owords, Subroutines subroutines)
      : reader_(text), lines_(lines), owords_(std::move(owords)),
        subroutines_(std::move(subroutines)) {}

  // Reading moves a window over the text, not the program: a const program reads its lines.
  mutable ProgramReader reader_;
  mutable std::size_t lineAt_ = kNoLine; // the line read last, in `line_`
  mutable std::uint64_t following_ = 0;  // where the line after it begins
  mutable std::string line_;
  std::size_t lines_;
  OWords owords_;
  Subroutines subroutines_;
};

struct ProgramEnd {};
// So many o-word lines ran in a row, and no line of G-code: the caller may look for a stop before
// asking for more.
struct OWordStretch {};

// O-word lines a runner runs in a row before it gives its caller an OWordStretch.
inline constexpr std::uint64_t kOWordStretch = 1024;

// The index of the next line of G-code to run, a stretch of o-word lines run, the end of the
// program, or why it stopped.
using FlowStep = std::variant<std::size_t, OWordStretch, ProgramEnd, GcodeError>;

// Walks a scanned program. Its memory grows with the depth of calls and the program's size,
// never with the lines run.
class FlowRunner {
public:
  // Starts at the first line, #<_value> and #<_value_returned> 0; `program` must outlive it.
  FlowRunner(const FlowProgram &program, Parameters &parameters, FlowLimits limits = {});

  // Runs o-word lines up to the next line of G-code and gives its index, for the caller to run
  // before asking again; a stretch of kOWordStretch o-word lines without one (an empty loop)
  // gives the caller a turn; after the end or an error, the end.
  FlowStep Next();

  // Lines run so far, o-word lines and G-code alike.
  std::uint64_t Executed() const { return executed_; }

private:
  struct Frame {
    std::size_t returnTo = kNoLine;
    std::map<std::size_t, double> repeats; // by repeat line: runs still to go
  };

  // The subroutine a call runs: the line of its sub, and its label.
  struct Callee {
    std::size_t sub;
    std::string label;
  };

  // Runs the o-word at `index`, choosing the line to run next.
  std::optional<GcodeError> Run(std::size_t index, const OLine &line);
  // The subroutine a call names, its computed label evaluated.
  std::variant<Callee, GcodeError> CalleeOf(std::size_t index, const OLine &line,
                                            std::string_view text) const;
  // The call's bracketed arguments, at most kCallArguments.
  std::variant<std::vector<double>, GcodeError> Arguments(std::size_t index, const OLine &line,
                                                          std::string_view text,
                                                          const std::string &label) const;
  // "oN call [...]": enters the subroutine with a new frame.
  std::optional<GcodeError> Call(std::size_t index, const OLine &line, std::string_view text);
  // "oN endsub" or "oN return" with its optional value: back to the caller.
  std::optional<GcodeError> Leave(std::size_t index, const OLine &line, std::string_view text);
  // Tests the elseifs from `from` on; runs the first that holds, the else, or none.
  std::optional<GcodeError> Branch(std::size_t from);
  // "oN repeat [count]": runs the body count times (a fraction left over runs none).
  std::optional<GcodeError> StartRepeat(std::size_t index, const OLine &line,
                                        std::string_view text);
  // "oN endrepeat": runs the body again while runs are left.
  void EndRepeat(std::size_t index, const OLine &line);
  // The runs left of a repeat in the current call.
  double &RepeatsLeft(std::size_t repeatLine);
  // Whether the condition of an if, elseif or while holds.
  std::variant<bool, GcodeError> Condition(std::size_t index, const OLine &line,
                                           std::string_view text) const;

  const FlowProgram &program_;
  Parameters &parameters_;
  FlowLimits limits_;
  std::vector<Frame> frames_; // the main program's first
  std::size_t at_ = 0;
  std::uint64_t executed_ = 0;
  bool done_ = false;
};

} // namespace gcode::ngc
