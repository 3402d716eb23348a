// flow.cpp - reads o-word lines, matches their blocks in one pass with a stack of open
// blocks, and runs them: every jump the runner makes was worked out by the pre-scan.
#include "gcode/flow.h"

#include "gcode/expression.h"
#include "gcode/settings.h"
#include "gcode/text.h"

#include <algorithm>
#include <array>
#include <limits>

namespace gcode::ngc {

namespace {

struct Keyword {
  std::string_view name;
  OWord word;
};

constexpr std::array<Keyword, 16> kKeywords = {{{"sub", OWord::Sub},
                                                {"endsub", OWord::Endsub},
                                                {"call", OWord::Call},
                                                {"return", OWord::Return},
                                                {"if", OWord::If},
                                                {"elseif", OWord::Elseif},
                                                {"else", OWord::Else},
                                                {"endif", OWord::Endif},
                                                {"while", OWord::While},
                                                {"endwhile", OWord::Endwhile},
                                                {"do", OWord::Do},
                                                {"while", OWord::DoWhile},
                                                {"repeat", OWord::Repeat},
                                                {"endrepeat", OWord::Endrepeat},
                                                {"break", OWord::Break},
                                                {"continue", OWord::Continue}}};

// How programs write the keyword of `word`.
std::string_view KeywordOf(OWord word) {
  return std::find_if(kKeywords.begin(), kKeywords.end(),
                      [word](const Keyword &keyword) { return keyword.word == word; })
      ->name;
}

// "o100 if", "o<probe> sub".
std::string Named(const OLine &line) {
  return 'o' + line.label + ' ' + std::string(KeywordOf(line.word));
}

// The 1-based number of the line at `index`.
std::uint32_t LineNumber(std::size_t index) {
  return ColumnAt(index); // 1-based alike
}

// The column of the line's 'o'.
std::uint32_t OColumn(const OLine &line) {
  return ColumnAt(line.labelAt - 1);
}

// An error at a column of the line at `index`.
GcodeError ErrorAt(std::size_t index, std::uint32_t column, std::string message,
                   ErrorKind kind = ErrorKind::other) {
  return GcodeError{LineNumber(index), column, std::move(message), kind};
}

// An error of the line at `index`.
GcodeError ErrorAt(std::size_t index, const LineError &error) {
  return ErrorAt(index, error.column, error.message, error.kind);
}

// Moves `at` past blanks and comments: "(...)" and everything after ';'.
void SkipFiller(std::string_view line, std::size_t &at) {
  while (at < line.size()) {
    if (IsBlank(line[at])) {
      ++at;
    } else if (line[at] == ';') {
      at = line.size();
    } else if (line[at] == '(' && line.find(')', at) != line.npos) {
      at = line.find(')', at) + 1;
    } else {
      return;
    }
  }
}

// Whether nothing but blanks and comments follows `at`.
bool OnlyFiller(std::string_view line, std::size_t at) {
  SkipFiller(line, at);
  return at >= line.size();
}

// Where the 'o' of an o-word line stands, after comments and a line number; npos for a line
// of G-code.
std::size_t OWordAt(std::string_view line) {
  std::size_t at = 0;
  SkipFiller(line, at);
  if (at < line.size() && Upper(line[at]) == 'N') {
    ++at;
    while (at < line.size() && (IsDigit(line[at]) || IsBlank(line[at]) || line[at] == '.')) {
      ++at;
    }
    SkipFiller(line, at);
  }
  return at < line.size() && Upper(line[at]) == 'O' ? at : std::string_view::npos;
}

using Read = std::variant<std::monostate, OLine, LineError>;

// Moves `at` past a computed label, #... or [...], which the runner evaluates.
std::optional<LineError> SkipComputedLabel(std::string_view line, std::size_t &at) {
  while (at < line.size() && (line[at] == '#' || IsBlank(line[at]))) {
    ++at;
  }
  if (at < line.size() && line[at] == '<') {
    const std::size_t close = line.find('>', at);
    if (close == line.npos) {
      return LineError{ColumnAt(at), "'<' is not closed: add '>'"};
    }
    at = close + 1;
    return std::nullopt;
  }
  if (at < line.size() && line[at] == '[') {
    const std::size_t open = at;
    int depth = 0;
    for (; at < line.size(); ++at) {
      depth += line[at] == '[' ? 1 : line[at] == ']' ? -1 : 0;
      if (depth == 0) {
        ++at;
        return std::nullopt;
      }
    }
    return LineError{ColumnAt(open), "'[' is not closed: add ']'"};
  }
  while (at < line.size() && (IsDigit(line[at]) || IsBlank(line[at]) || line[at] == '.')) {
    ++at;
  }
  return std::nullopt;
}

// The label after the 'o' at `at - 1`: "100" (leading zeros dropped) or "<name>"; empty for a
// computed one. Moves `at` past it.
std::variant<std::string, LineError> ReadLabel(std::string_view line, std::size_t &at) {
  const std::size_t oAt = at - 1;
  while (at < line.size() && IsBlank(line[at])) {
    ++at;
  }
  const char c = at < line.size() ? line[at] : '\0';
  if (c == '<') {
    const std::size_t close = line.find('>', at);
    if (close == line.npos) {
      return LineError{ColumnAt(at), "'<' is not closed: add '>'"};
    }
    const std::string name = NormalizedName(line.substr(at + 1, close - at - 1));
    at = close + 1;
    if (name.empty()) {
      return LineError{ColumnAt(oAt), "o<> has no name"};
    }
    return '<' + name + '>';
  }
  if (c == '#' || c == '[') {
    if (auto error = SkipComputedLabel(line, at)) {
      return *error;
    }
    return std::string();
  }
  std::string digits; // without leading zeros
  bool any = false;
  for (; at < line.size() && (IsDigit(line[at]) || IsBlank(line[at])); ++at) {
    any = any || IsDigit(line[at]);
    if (IsDigit(line[at]) && !(digits.empty() && line[at] == '0')) {
      digits += line[at];
    }
  }
  if (at < line.size() && line[at] == '.') {
    return LineError{ColumnAt(oAt), "an o-word's number is a whole number"};
  }
  if (!any) {
    return LineError{ColumnAt(oAt), "o needs a label: a number, a <name>, or for a call [...]"};
  }
  return digits.empty() ? "0" : digits;
}

// The keyword after the label, blanks allowed between its letters ("end if").
std::variant<OWord, LineError> ReadKeyword(std::string_view line, std::size_t &at) {
  const std::size_t start = at;
  std::string name;
  for (; at < line.size() && (IsLetter(line[at]) || IsBlank(line[at])); ++at) {
    if (IsLetter(line[at])) {
      name += Lower(line[at]);
    }
  }
  const auto *found =
      std::find_if(kKeywords.begin(), kKeywords.end(),
                   [&name](const Keyword &keyword) { return keyword.name == name; });
  if (found == kKeywords.end()) {
    return LineError{ColumnAt(std::min(start, line.size() - 1)),
                     (name.empty() ? std::string("the o-word has no keyword")
                                   : "unknown o-word keyword \"" + name + '"') +
                         ": use sub, endsub, call, return, if, elseif, else, endif, while, "
                         "endwhile, do, repeat, endrepeat, break or continue"};
  }
  return found->word;
}

// What the words after the keyword must be: nothing, a value, or either.
std::optional<LineError> CheckRest(std::string_view line, const OLine &read) {
  const bool empty = OnlyFiller(line, read.rest);
  switch (read.word) {
  case OWord::If:
  case OWord::Elseif:
  case OWord::While:
    if (empty) {
      return LineError{OColumn(read),
                       Named(read) + " needs a condition: " + Named(read) + " [...]"};
    }
    return std::nullopt;
  case OWord::Repeat:
    if (empty) {
      return LineError{OColumn(read), Named(read) + " needs a count: " + Named(read) + " [3]"};
    }
    return std::nullopt;
  case OWord::Call:
  case OWord::Return:
  case OWord::Endsub:
    return std::nullopt;
  default:
    break;
  }
  if (!empty) {
    return LineError{ColumnAt(read.rest), Named(read) + " takes nothing after it"};
  }
  return std::nullopt;
}

// An o-word line read, or nothing for a line of G-code.
Read ReadOLine(std::string_view line) {
  const std::size_t oAt = OWordAt(line);
  if (oAt == std::string_view::npos) {
    return std::monostate{};
  }
  OLine read;
  read.labelAt = oAt + 1;
  std::size_t at = read.labelAt;
  auto label = ReadLabel(line, at);
  if (auto *error = std::get_if<LineError>(&label)) {
    return std::move(*error);
  }
  read.label = std::get<std::string>(std::move(label));
  if (!read.label.empty() && read.label.front() != '<' && OnlyFiller(line, at)) {
    return std::monostate{}; // a program number ("O1001"), which the interpreter passes over
  }
  auto word = ReadKeyword(line, at);
  if (auto *error = std::get_if<LineError>(&word)) {
    return std::move(*error);
  }
  read.word = std::get<OWord>(word);
  read.rest = at;
  if (read.label.empty() && read.word != OWord::Call) {
    return LineError{OColumn(read), "only a call takes a computed label: label " +
                                        std::string(KeywordOf(read.word)) +
                                        " with a number or a <name>"};
  }
  if (auto error = CheckRest(line, read)) {
    return std::move(*error);
  }
  return read;
}

// Reads the one value of an o-word line at `at`, which must end the line.
std::variant<double, GcodeError> LastValue(std::size_t index, std::string_view text, std::size_t at,
                                           const Parameters &parameters) {
  ValueResult value = ReadValue(text, at, parameters);
  if (const auto *error = std::get_if<LineError>(&value)) {
    return ErrorAt(index, *error);
  }
  SkipFiller(text, at);
  if (at < text.size()) {
    return ErrorAt(index, ColumnAt(at), "an o-word line holds nothing after its value");
  }
  return std::get<double>(value);
}

// The word that closes a block that `opener` starts.
std::string Closer(const OLine &opener) {
  switch (opener.word) {
  case OWord::Sub:
    return 'o' + opener.label + " endsub";
  case OWord::Do:
    return 'o' + opener.label + " while [...]";
  case OWord::While:
    return 'o' + opener.label + " endwhile";
  case OWord::Repeat:
    return 'o' + opener.label + " endrepeat";
  default:
    return 'o' + opener.label + " endif";
  }
}

// One pass over the lines with a stack of the blocks still open.
class Scanner {
public:
  explicit Scanner(const ProgramText &text) : reader_(text) {}

  // Reads and matches every line; the first malformed structure, or a line too long, stops it.
  std::optional<GcodeError> Scan() {
    std::string text;
    std::uint64_t offset = 0;
    for (std::size_t index = 0;; ++index) {
      auto next = reader_.Read(offset, text);
      if (!next) {
        return ErrorAt(index, 1, next.why());
      }
      if (!next.value()) {
        lines_ = index;
        break;
      }
      if (index >= std::numeric_limits<std::uint32_t>::max()) {
        return ErrorAt(index, 1, "the program has too many lines");
      }
      if (text.size() > kMaxLineLength) {
        return LineTooLong(LineNumber(index));
      }
      const std::uint64_t start = std::exchange(offset, *next.value());
      Read read = ReadOLine(text);
      if (auto *error = std::get_if<LineError>(&read)) {
        return ErrorAt(index, *error);
      }
      if (auto *line = std::get_if<OLine>(&read)) {
        if (owords_.size() == kMaxOWordLines) {
          return ErrorAt(index, OColumn(*line),
                         "the program has more than " + std::to_string(kMaxOWordLines) +
                             " o-word lines: split it");
        }
        line->offset = start;
        line->following = offset;
        owords_.emplace(index, std::move(*line));
        if (std::optional<LineError> error = Match(index)) {
          return ErrorAt(index, *error);
        }
      }
    }
    if (!open_.empty()) {
      const OLine &first = At(open_.front().line);
      return ErrorAt(open_.front().line, OColumn(first),
                     Named(first) + " is never closed: add " + Closer(first));
    }
    return CheckCalls();
  }

  // The lines read; once Scan has passed.
  std::size_t Lines() const { return lines_; }
  // The lines' o-words, matched; once Scan has passed.
  std::map<std::size_t, OLine> TakeOWords() { return std::move(owords_); }
  // The subroutines by label; once Scan has passed.
  std::map<std::string, std::size_t, std::less<>> TakeSubroutines() {
    return std::move(subroutines_);
  }

private:
  // A block still open.
  struct Open {
    std::size_t line;
    std::size_t lastBranch = kNoLine; // an if's latest if, elseif or else
    bool elseSeen = false;
  };
  using Labels = std::map<std::string, std::size_t, std::less<>>;

  // The o-word of the line at `index`, which has one.
  OLine &At(std::size_t index) { return owords_.at(index); }

  // Fits the o-word at `index` into the blocks open so far.
  std::optional<LineError> Match(std::size_t index) {
    switch (At(index).word) {
    case OWord::Sub:
      return OpenSub(index);
    case OWord::Endsub:
      return CloseSub(index);
    case OWord::Return:
      return InSub(index);
    case OWord::If:
    case OWord::Do:
    case OWord::Repeat:
      return OpenBlock(index);
    case OWord::While:
      return WhileLine(index);
    case OWord::Elseif:
    case OWord::Else:
      return AddBranch(index);
    case OWord::Endif:
      return CloseIf(index);
    case OWord::Endwhile:
    case OWord::Endrepeat:
      return CloseLoop(index, At(index).word == OWord::Endwhile ? OWord::While : OWord::Repeat);
    case OWord::Break:
    case OWord::Continue:
      return FindLoop(index);
    case OWord::Call:
    case OWord::DoWhile:
      break;
    }
    return std::nullopt;
  }

  // The block labels of the scope being read: the main program's, or the subroutine's.
  Labels &UsedLabels() { return inSub_ ? subLabels_ : mainLabels_; }

  // "oN sub": a new subroutine, outside any block, its label new.
  std::optional<LineError> OpenSub(std::size_t index) {
    const OLine &sub = At(index);
    if (!open_.empty()) {
      const OLine &outer = At(open_.back().line);
      return LineError{OColumn(sub), Named(sub) + " inside " + Named(outer) + " (line " +
                                         std::to_string(LineNumber(open_.back().line)) +
                                         "): define subroutines outside other blocks"};
    }
    const auto [first, added] = subroutines_.try_emplace(sub.label, index);
    if (!added) {
      return LineError{OColumn(sub), Named(sub) + " is defined twice: line " +
                                         std::to_string(LineNumber(first->second)) +
                                         " defines it already"};
    }
    open_.push_back({index});
    inSub_ = true;
    subLabels_.clear();
    return std::nullopt;
  }

  // "oN endsub": ends the open subroutine.
  std::optional<LineError> CloseSub(std::size_t index) {
    if (auto error = Closing(index, OWord::Sub)) {
      return error;
    }
    Close(index);
    inSub_ = false;
    return std::nullopt;
  }

  // "oN return": inside subroutine oN.
  std::optional<LineError> InSub(std::size_t index) {
    OLine &line = At(index);
    if (!inSub_ || At(open_.front().line).label != line.label) {
      return LineError{OColumn(line), Named(line) + " outside o" + line.label + " sub"};
    }
    line.start = open_.front().line;
    return std::nullopt;
  }

  // "oN if", "oN do", "oN repeat", "oN while": a block with a label new in its scope.
  std::optional<LineError> OpenBlock(std::size_t index) {
    const OLine &line = At(index);
    const auto [first, added] = UsedLabels().try_emplace(line.label, index);
    if (!added) {
      return LineError{OColumn(line), 'o' + line.label + " labels line " +
                                          std::to_string(LineNumber(first->second)) +
                                          " already: give each block its own label"};
    }
    open_.push_back({index, index});
    return std::nullopt;
  }

  // "oN while": the end of the open "oN do", or the head of a new loop.
  std::optional<LineError> WhileLine(std::size_t index) {
    OLine &line = At(index);
    if (OpenBlockOf(line.label, OWord::Do) == kNoLine) {
      return OpenBlock(index);
    }
    line.word = OWord::DoWhile;
    if (auto error = Closing(index, OWord::Do)) {
      return error;
    }
    Close(index);
    return std::nullopt;
  }

  // "oN elseif", "oN else": the next branch of the open "oN if".
  std::optional<LineError> AddBranch(std::size_t index) {
    if (auto error = Closing(index, OWord::If)) {
      return error;
    }
    Open &block = open_.back();
    OLine &line = At(index);
    if (block.elseSeen) {
      return LineError{OColumn(line), Named(line) + " after o" + line.label + " else (line " +
                                          std::to_string(LineNumber(block.lastBranch)) + ")"};
    }
    At(block.lastBranch).next = index;
    line.start = block.line;
    block.lastBranch = index;
    block.elseSeen = line.word == OWord::Else;
    return std::nullopt;
  }

  // "oN endif": ends the open "oN if" and tells each of its branches where it ends.
  std::optional<LineError> CloseIf(std::size_t index) {
    if (auto error = Closing(index, OWord::If)) {
      return error;
    }
    At(open_.back().lastBranch).next = index;
    for (std::size_t branch = open_.back().line; branch != index; branch = At(branch).next) {
      At(branch).end = index;
    }
    Close(index);
    return std::nullopt;
  }

  // "oN endwhile", "oN endrepeat": ends the open loop that `opener` started.
  std::optional<LineError> CloseLoop(std::size_t index, OWord opener) {
    if (auto error = Closing(index, opener)) {
      return error;
    }
    Close(index);
    return std::nullopt;
  }

  // "oN break", "oN continue": inside loop oN.
  std::optional<LineError> FindLoop(std::size_t index) {
    OLine &line = At(index);
    for (const OWord loop : {OWord::While, OWord::Do, OWord::Repeat}) {
      if (const std::size_t start = OpenBlockOf(line.label, loop); start != kNoLine) {
        line.start = start;
        return std::nullopt;
      }
    }
    return LineError{OColumn(line),
                     Named(line) + " outside an o" + line.label + " while, do or repeat loop"};
  }

  // The line of the block still open in this scope that `opener` with `label` started; kNoLine
  // when there is none. Labels are unique in a scope, so one look-up finds it.
  std::size_t OpenBlockOf(const std::string &label, OWord opener) {
    if (opener == OWord::Sub) {
      return inSub_ && At(open_.front().line).label == label ? open_.front().line : kNoLine;
    }
    const auto found = UsedLabels().find(label);
    if (found == UsedLabels().end()) {
      return kNoLine;
    }
    const OLine &start = At(found->second);
    return start.word == opener && start.end == kNoLine ? found->second : kNoLine;
  }

  // Whether the line at `index` may close (or continue) the innermost open block, which
  // `opener` with the same label must have started.
  std::optional<LineError> Closing(std::size_t index, OWord opener) {
    const OLine &line = At(index);
    const std::size_t start = OpenBlockOf(line.label, opener);
    if (start == kNoLine) {
      return LineError{OColumn(line), Named(line) + " without o" + line.label + ' ' +
                                          std::string(KeywordOf(opener))};
    }
    if (open_.back().line == start) {
      return std::nullopt;
    }
    const OLine &inner = At(open_.back().line);
    return LineError{OColumn(line),
                     Named(inner) + " (line " + std::to_string(LineNumber(open_.back().line)) +
                         ") is not closed: add " + Closer(inner) + " before " + Named(line)};
  }

  // Closes the innermost block with the line at `index`.
  void Close(std::size_t index) {
    const std::size_t start = open_.back().line;
    At(start).end = index;
    At(index).start = start;
    open_.pop_back();
  }

  // Every call with a literal label finds its subroutine, wherever it is defined.
  std::optional<GcodeError> CheckCalls() {
    for (auto &[index, call] : owords_) {
      if (call.word != OWord::Call || call.label.empty()) {
        continue;
      }
      const auto sub = subroutines_.find(call.label);
      if (sub == subroutines_.end()) {
        return ErrorAt(index, OColumn(call),
                       Named(call) + ": no subroutine o" + call.label + " is defined");
      }
      call.start = sub->second;
    }
    return std::nullopt;
  }

  ProgramReader reader_;
  std::size_t lines_ = 0;
  std::map<std::size_t, OLine> owords_;
  std::map<std::string, std::size_t, std::less<>> subroutines_;
  std::vector<Open> open_; // innermost last; a subroutine's sub at the bottom
  bool inSub_ = false;
  Labels mainLabels_;
  Labels subLabels_;
};

} // namespace

bool IsOWordLine(std::string_view line) {
  return !std::holds_alternative<std::monostate>(ReadOLine(line));
}

std::variant<FlowProgram, GcodeError> FlowProgram::Scan(const ProgramText &text) {
  Scanner scanner(text);
  if (std::optional<GcodeError> error = scanner.Scan()) {
    return *std::move(error);
  }
  return FlowProgram(text, scanner.Lines(), scanner.TakeOWords(), scanner.TakeSubroutines());
}

std::variant<std::string_view, GcodeError> FlowProgram::Line(std::size_t index) const {
  if (index == lineAt_) {
    return std::string_view(line_);
  }
  // From the line itself when it is an o-word line, else from the nearest line before it whose
  // end is known: the one read last, or an o-word line.
  std::size_t at = 0;
  std::uint64_t offset = 0;
  auto oword = owords_.lower_bound(index);
  if (oword != owords_.end() && oword->first == index) {
    at = index;
    offset = oword->second.offset;
  } else if (oword != owords_.begin()) {
    --oword;
    at = oword->first + 1;
    offset = oword->second.following;
  }
  if (lineAt_ != kNoLine && lineAt_ < index && lineAt_ + 1 > at) {
    at = lineAt_ + 1;
    offset = following_;
  }
  for (;; ++at) {
    lineAt_ = kNoLine;
    auto next = reader_.Read(offset, line_);
    if (!next) {
      return ErrorAt(at, 1, next.why());
    }
    if (!next.value()) {
      return ErrorAt(at, 1, "the program's text ends before this line");
    }
    lineAt_ = at;
    following_ = offset = *next.value();
    if (at == index) {
      return std::string_view(line_);
    }
  }
}

const OLine *FlowProgram::OWordOf(std::size_t index) const {
  const auto found = owords_.find(index);
  return found == owords_.end() ? nullptr : &found->second;
}

std::size_t FlowProgram::Subroutine(const std::string &label) const {
  const auto found = subroutines_.find(label);
  return found == subroutines_.end() ? kNoLine : found->second;
}

FlowRunner::FlowRunner(const FlowProgram &program, Parameters &parameters, FlowLimits limits)
    : program_(program), parameters_(parameters), limits_(limits), frames_(1) {
  parameters_.Provide("_value", 0);
  parameters_.Provide("_value_returned", 0);
}

FlowStep FlowRunner::Next() {
  for (std::uint64_t run = 0; !done_ && at_ < program_.Size(); ++run) {
    if (run == kOWordStretch) {
      return OWordStretch{};
    }
    if (executed_ >= limits_.maxExecutedLines) {
      done_ = true;
      return ErrorAt(at_, 1,
                     "the program executed more than " + std::to_string(limits_.maxExecutedLines) +
                         " lines: an endless loop?");
    }
    ++executed_;
    const std::size_t index = at_;
    const OLine *line = program_.OWordOf(index);
    if (!line) {
      ++at_;
      return index;
    }
    if (std::optional<GcodeError> error = Run(index, *line)) {
      done_ = true;
      return *std::move(error);
    }
  }
  done_ = true;
  return ProgramEnd{};
}

std::optional<GcodeError> FlowRunner::Run(std::size_t index, const OLine &line) {
  at_ = index + 1;
  std::string_view text; // read again for the words that evaluate what follows them
  if (line.word == OWord::Endsub || line.word == OWord::Return || line.word == OWord::Call ||
      line.word == OWord::If || line.word == OWord::While || line.word == OWord::DoWhile ||
      line.word == OWord::Repeat) {
    const auto read = program_.Line(index);
    if (const auto *error = std::get_if<GcodeError>(&read)) {
      return *error;
    }
    text = std::get<std::string_view>(read);
  }
  switch (line.word) {
  case OWord::Sub:
    at_ = line.end + 1;
    break;
  case OWord::Endsub:
  case OWord::Return:
    return Leave(index, line, text);
  case OWord::Call:
    return Call(index, line, text);
  case OWord::If:
  case OWord::While:
  case OWord::DoWhile: {
    const auto holds = Condition(index, line, text);
    if (const auto *error = std::get_if<GcodeError>(&holds)) {
      return *error;
    }
    if (line.word == OWord::If) {
      return std::get<bool>(holds) ? std::nullopt : Branch(line.next);
    }
    const std::size_t body = line.word == OWord::While ? index + 1 : line.start + 1;
    const std::size_t after = line.word == OWord::While ? line.end + 1 : index + 1;
    at_ = std::get<bool>(holds) ? body : after;
    break;
  }
  case OWord::Elseif:
  case OWord::Else:
    at_ = line.end + 1; // the branch before it ran
    break;
  case OWord::Endwhile:
    at_ = line.start;
    break;
  case OWord::Repeat:
    return StartRepeat(index, line, text);
  case OWord::Endrepeat:
    EndRepeat(index, line);
    break;
  case OWord::Break:
    at_ = program_.OWordOf(line.start)->end + 1;
    break;
  case OWord::Continue: {
    const OLine &loop = *program_.OWordOf(line.start);
    at_ = loop.word == OWord::While ? line.start : loop.end;
    break;
  }
  case OWord::Endif:
  case OWord::Do:
    break;
  }
  return std::nullopt;
}

std::variant<bool, GcodeError> FlowRunner::Condition(std::size_t index, const OLine &line,
                                                     std::string_view text) const {
  auto value = LastValue(index, text, line.rest, parameters_);
  if (auto *error = std::get_if<GcodeError>(&value)) {
    return std::move(*error);
  }
  return std::get<double>(value) != 0;
}

std::variant<FlowRunner::Callee, GcodeError>
FlowRunner::CalleeOf(std::size_t index, const OLine &line, std::string_view text) const {
  if (!line.label.empty()) {
    return Callee{line.start, line.label};
  }
  std::size_t at = line.labelAt;
  ValueResult value = ReadValue(text, at, parameters_);
  if (const auto *error = std::get_if<LineError>(&value)) {
    return ErrorAt(index, *error);
  }
  const std::optional<int> number = WholeNumber(std::get<double>(value));
  if (!number) {
    return ErrorAt(index, OColumn(line),
                   "o[...] call: the label " + ShownNumber(std::get<double>(value)) +
                       " is not a whole number");
  }
  const std::string label = std::to_string(*number);
  const std::size_t sub = program_.Subroutine(label);
  if (sub == kNoLine) {
    return ErrorAt(index, OColumn(line),
                   "o" + label + " call: no subroutine o" + label + " is defined");
  }
  return Callee{sub, label};
}

std::variant<std::vector<double>, GcodeError>
FlowRunner::Arguments(std::size_t index, const OLine &line, std::string_view text,
                      const std::string &label) const {
  std::vector<double> arguments;
  std::size_t at = line.rest;
  for (SkipFiller(text, at); at < text.size(); SkipFiller(text, at)) {
    if (text[at] != '[') {
      return ErrorAt(index, ColumnAt(at),
                     "call arguments go in brackets: o" + label + " call [1] [2]");
    }
    if (arguments.size() == kCallArguments) {
      return ErrorAt(index, ColumnAt(at),
                     "a call takes at most " + std::to_string(kCallArguments) + " arguments");
    }
    ValueResult value = ReadValue(text, at, parameters_);
    if (const auto *error = std::get_if<LineError>(&value)) {
      return ErrorAt(index, *error);
    }
    arguments.push_back(std::get<double>(value));
  }
  return arguments;
}

std::optional<GcodeError> FlowRunner::Call(std::size_t index, const OLine &line,
                                           std::string_view text) {
  auto callee = CalleeOf(index, line, text);
  if (auto *error = std::get_if<GcodeError>(&callee)) {
    return std::move(*error);
  }
  const auto &[sub, label] = std::get<Callee>(callee);
  auto arguments = Arguments(index, line, text, label);
  if (auto *error = std::get_if<GcodeError>(&arguments)) {
    return std::move(*error);
  }
  if (frames_.size() > limits_.maxCallDepth) {
    return ErrorAt(index, OColumn(line),
                   "o" + label + " call: calls nested more than " +
                       std::to_string(limits_.maxCallDepth) + " deep");
  }
  parameters_.Provide("_value", 0);
  parameters_.Provide("_value_returned", 0);
  parameters_.EnterCall(std::get<std::vector<double>>(arguments));
  frames_.push_back({index + 1, {}});
  at_ = sub + 1;
  return std::nullopt;
}

std::optional<GcodeError> FlowRunner::Leave(std::size_t index, const OLine &line,
                                            std::string_view text) {
  if (!OnlyFiller(text, line.rest)) {
    auto value = LastValue(index, text, line.rest, parameters_);
    if (auto *error = std::get_if<GcodeError>(&value)) {
      return std::move(*error);
    }
    parameters_.Provide("_value", std::get<double>(value));
    parameters_.Provide("_value_returned", 1);
  }
  at_ = frames_.back().returnTo;
  frames_.pop_back();
  parameters_.LeaveCall();
  return std::nullopt;
}

std::optional<GcodeError> FlowRunner::Branch(std::size_t from) {
  for (std::size_t branch = from;;) {
    const OLine &line = *program_.OWordOf(branch);
    if (line.word != OWord::Elseif) {
      at_ = branch + 1; // into the else, or past the endif
      return std::nullopt;
    }
    const auto read = program_.Line(branch);
    if (const auto *error = std::get_if<GcodeError>(&read)) {
      return *error;
    }
    const auto holds = Condition(branch, line, std::get<std::string_view>(read));
    if (const auto *error = std::get_if<GcodeError>(&holds)) {
      return *error;
    }
    if (std::get<bool>(holds)) {
      at_ = branch + 1;
      return std::nullopt;
    }
    branch = line.next;
  }
}

std::optional<GcodeError> FlowRunner::StartRepeat(std::size_t index, const OLine &line,
                                                  std::string_view text) {
  auto count = LastValue(index, text, line.rest, parameters_);
  if (auto *error = std::get_if<GcodeError>(&count)) {
    return std::move(*error);
  }
  RepeatsLeft(index) = std::get<double>(count);
  at_ = std::get<double>(count) >= 1 ? index + 1 : line.end + 1;
  return std::nullopt;
}

void FlowRunner::EndRepeat(std::size_t index, const OLine &line) {
  double &left = RepeatsLeft(line.start);
  left -= 1;
  at_ = left >= 1 ? line.start + 1 : index + 1;
}

double &FlowRunner::RepeatsLeft(std::size_t repeatLine) {
  return frames_.back().repeats[repeatLine];
}

} // namespace gcode::ngc
