// expression.cpp - a recursive-descent reader of values: signs, numbers, parameters,
// functions and bracketed expressions with five levels of left-to-right binary operators.
// Blanks may stand anywhere, even inside numbers and operator words, as G-code allows.
#include "gcode/expression.h"

#include "gcode/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <system_error>
#include <utility>

namespace gcode::ngc {

namespace {

// LinuxCNC's tolerances: values this close are EQ; a parameter number this close to a whole
// number is that number.
constexpr double kEqualTolerance = 1e-6;
constexpr double kWholeTolerance = 1e-4;
// Bounds the reader's recursion, so that a line of brackets cannot exhaust the stack.
constexpr int kMaxNesting = 64;
constexpr double kRadiansPerDegree = std::numbers::pi / 180;

// `text` for a message, shortened when long.
std::string Quoted(const std::string &text) {
  constexpr std::size_t kShown = 24;
  return '"' + (text.size() > kShown ? text.substr(0, kShown) + "..." : text) + '"';
}

enum class Operator {
  Power,
  Times,
  Divide,
  Modulo,
  Plus,
  Minus,
  Eq,
  Ne,
  Gt,
  Ge,
  Lt,
  Le,
  And,
  Or,
  Xor
};

// Precedence levels, lowest first; operators of one level go left to right.
constexpr int kLowestLevel = 1;
constexpr int kHighestLevel = 5;

struct WordOperator {
  std::string_view name;
  Operator op;
  int level;
};

// No name is the beginning of another, so the first that the letters ahead spell is the one.
constexpr WordOperator kWordOperators[] = {{"MOD", Operator::Modulo, 4}, {"EQ", Operator::Eq, 2},
                                           {"NE", Operator::Ne, 2},      {"GT", Operator::Gt, 2},
                                           {"GE", Operator::Ge, 2},      {"LT", Operator::Lt, 2},
                                           {"LE", Operator::Le, 2},      {"AND", Operator::And, 1},
                                           {"OR", Operator::Or, 1},      {"XOR", Operator::Xor, 1}};

enum class Function {
  Abs,
  Acos,
  Asin,
  Atan,
  Cos,
  Exp,
  Exists,
  Fix,
  Fup,
  Ln,
  Round,
  Sin,
  Sqrt,
  Tan
};

struct FunctionName {
  std::string_view name;
  Function function;
};

constexpr FunctionName kFunctions[] = {
    {"ABS", Function::Abs},       {"ACOS", Function::Acos},   {"ASIN", Function::Asin},
    {"ATAN", Function::Atan},     {"COS", Function::Cos},     {"EXP", Function::Exp},
    {"EXISTS", Function::Exists}, {"FIX", Function::Fix},     {"FUP", Function::Fup},
    {"LN", Function::Ln},         {"ROUND", Function::Round}, {"SIN", Function::Sin},
    {"SQRT", Function::Sqrt},     {"TAN", Function::Tan}};

// LinuxCNC's truth: anything but 0.
bool Truth(double value) {
  return value != 0;
}

// A binary operation's result, or what is wrong with its operands.
std::variant<double, std::string> Operate(Operator op, double left, double right) {
  switch (op) {
  case Operator::Power:
    if (left < 0 && right != std::floor(right)) {
      return ShownNumber(left) + " ** " + ShownNumber(right) +
             ": a negative number has no power that is not a whole number";
    }
    return std::pow(left, right);
  case Operator::Times:
    return left * right;
  case Operator::Divide:
    if (right == 0) {
      return std::string("division by zero");
    }
    return left / right;
  case Operator::Modulo: {
    if (right == 0) {
      return std::string("MOD 0: division by zero");
    }
    const double remainder = std::fmod(left, right);
    return remainder < 0 ? remainder + std::abs(right) : remainder;
  }
  case Operator::Plus:
    return left + right;
  case Operator::Minus:
    return left - right;
  case Operator::Eq:
    return std::abs(left - right) < kEqualTolerance ? 1.0 : 0.0;
  case Operator::Ne:
    return std::abs(left - right) < kEqualTolerance ? 0.0 : 1.0;
  case Operator::Gt:
    return left > right ? 1.0 : 0.0;
  case Operator::Ge:
    return left >= right ? 1.0 : 0.0;
  case Operator::Lt:
    return left < right ? 1.0 : 0.0;
  case Operator::Le:
    return left <= right ? 1.0 : 0.0;
  case Operator::And:
    return Truth(left) && Truth(right) ? 1.0 : 0.0;
  case Operator::Or:
    return Truth(left) || Truth(right) ? 1.0 : 0.0;
  case Operator::Xor:
    return Truth(left) != Truth(right) ? 1.0 : 0.0;
  }
  return std::string("unknown operator");
}

// A one-argument function's result, or why its argument is outside its domain.
std::variant<double, std::string> Evaluate(Function function, std::string_view name, double x) {
  const auto outside = [&](const char *domain) {
    return std::string(name) + '[' + ShownNumber(x) + "]: the argument must be " + domain;
  };
  switch (function) {
  case Function::Abs:
    return std::abs(x);
  case Function::Acos:
    if (x < -1 || x > 1) {
      return outside("between -1 and 1");
    }
    return std::acos(x) / kRadiansPerDegree;
  case Function::Asin:
    if (x < -1 || x > 1) {
      return outside("between -1 and 1");
    }
    return std::asin(x) / kRadiansPerDegree;
  case Function::Cos:
    return std::cos(x * kRadiansPerDegree);
  case Function::Exp:
    return std::exp(x);
  case Function::Fix:
    return std::floor(x);
  case Function::Fup:
    return std::ceil(x);
  case Function::Ln:
    if (x <= 0) {
      return outside("above 0");
    }
    return std::log(x);
  case Function::Round:
    return std::round(x);
  case Function::Sin:
    return std::sin(x * kRadiansPerDegree);
  case Function::Sqrt:
    if (x < 0) {
      return outside("0 or above");
    }
    return std::sqrt(x);
  case Function::Tan:
    return std::tan(x * kRadiansPerDegree);
  case Function::Atan:
  case Function::Exists:
    break; // they read their own arguments
  }
  return std::string("unknown function");
}

// A result that is no finite number becomes an error at `column`.
ValueResult Finite(std::variant<double, std::string> result, std::size_t column) {
  if (auto *message = std::get_if<std::string>(&result)) {
    return LineError{ColumnAt(column), std::move(*message)};
  }
  const double value = std::get<double>(result);
  if (!std::isfinite(value)) {
    return LineError{ColumnAt(column), "the result is not a finite number"};
  }
  return value;
}

using KeyResult = std::variant<ParameterKey, LineError>;

class Reader {
public:
  Reader(std::string_view line, std::size_t at, const Parameters &parameters)
      : line_(line), at_(at), parameters_(parameters) {}

  // Where reading has got to.
  std::size_t At() const { return at_; }

  // A value: any signs, then a number, a parameter, a function or an expression in brackets.
  ValueResult Value() {
    if (++depth_ > kMaxNesting) {
      return LineError{ColumnHere(), "the expression is nested more than " +
                                         std::to_string(kMaxNesting) + " levels deep"};
    }
    ValueResult value = SignedPrimary();
    --depth_;
    return value;
  }

  // The parameter after a '#' that starts a setting: its number, or its name.
  KeyResult Target(std::size_t hashAt) {
    if (Take('<')) {
      return Name(at_ - 1);
    }
    ValueResult index = Value();
    if (auto *error = std::get_if<LineError>(&index)) {
      return std::move(*error);
    }
    return ParameterNumber(std::get<double>(index), hashAt);
  }

  // Moves past `c` when it comes next (after blanks).
  bool Take(char c) {
    if (Peek() != c) {
      return false;
    }
    ++at_;
    return true;
  }

  // The next character after blanks, which are skipped; '\0' at the end of the line.
  char Peek() {
    while (at_ < line_.size() && IsBlank(line_[at_])) {
      ++at_;
    }
    return at_ < line_.size() ? line_[at_] : '\0';
  }

  // Where the letters ahead, blanks skipped, spell `word`: the position just after it, or npos.
  std::size_t Match(std::string_view word) {
    std::size_t at = at_;
    for (const char letter : word) {
      while (at < line_.size() && IsBlank(line_[at])) {
        ++at;
      }
      if (at >= line_.size() || Upper(line_[at]) != letter) {
        return std::string_view::npos;
      }
      ++at;
    }
    return at;
  }

  // The function whose name comes next, if one does.
  const FunctionName *FunctionAhead() {
    Peek();
    const auto *found =
        std::find_if(std::begin(kFunctions), std::end(kFunctions), [this](const FunctionName &f) {
          return Match(f.name) != std::string_view::npos;
        });
    return found == std::end(kFunctions) ? nullptr : found;
  }

private:
  // The column of the next character, or of the last one at the end of the line.
  std::uint32_t ColumnHere() const {
    return ColumnAt(std::min(at_, line_.empty() ? 0 : line_.size() - 1));
  }

  // The run of letters at `at`, upper case, for a message.
  std::string Letters(std::size_t at) const {
    std::string letters;
    for (; at < line_.size() && IsLetter(line_[at]); ++at) {
      letters += Upper(line_[at]);
    }
    return Quoted(letters);
  }

  // A value after any '+' and '-' signs.
  ValueResult SignedPrimary() {
    const char c = Peek();
    if (c != '+' && c != '-') {
      return Primary();
    }
    ++at_;
    ValueResult value = Value();
    if (double *number = std::get_if<double>(&value); number && c == '-') {
      *number = -*number;
    }
    return value;
  }

  // A number, a parameter, a function or an expression in brackets.
  ValueResult Primary() {
    const char c = Peek();
    if (IsDigit(c) || c == '.') {
      return Number();
    }
    if (c == '#') {
      return Parameter();
    }
    if (c == '[') {
      return Bracketed();
    }
    if (const FunctionName *function = FunctionAhead()) {
      return Call(*function);
    }
    if (IsLetter(c)) {
      return LineError{ColumnHere(), "unknown function " + Letters(at_)};
    }
    if (c == '\0' && at_ >= line_.size()) {
      return LineError{ColumnHere(), "a value is missing at the end of the line"};
    }
    return LineError{ColumnHere(), "a value is missing: found the " + Described(c) +
                                       " where a number, a parameter (#) or an expression ([ ]) "
                                       "belongs"};
  }

  // Digits and at most one decimal point, blanks allowed between them.
  ValueResult Number() {
    const std::size_t start = at_;
    std::string number;
    for (; at_ < line_.size(); ++at_) {
      const char c = line_[at_];
      if (IsDigit(c) || c == '.') {
        number += c;
      } else if (!IsBlank(c)) {
        break;
      }
    }
    if (std::count(number.begin(), number.end(), '.') > 1 ||
        std::none_of(number.begin(), number.end(), IsDigit)) {
      return LineError{ColumnAt(start), "malformed number " + Quoted(number), ErrorKind::badNumber};
    }
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) {
      return LineError{ColumnAt(start), "number " + Quoted(number) + " is too large"};
    }
    return value;
  }

  // '[' expression ']', from the '[' that Peek has found.
  ValueResult Bracketed() {
    const std::size_t open = at_++;
    ValueResult value = Binary(kLowestLevel);
    if (std::holds_alternative<LineError>(value)) {
      return value;
    }
    const char c = Peek();
    if (c == ']') {
      ++at_;
      return value;
    }
    if (at_ >= line_.size()) {
      return LineError{ColumnAt(open), "'[' is not closed: add ']'"};
    }
    if (IsLetter(c)) {
      return LineError{ColumnHere(), "unknown operator " + Letters(at_)};
    }
    return LineError{ColumnHere(), "the " + Described(c) + " is no operator"};
  }

  // Operators of `level` and above, left to right within each level.
  ValueResult Binary(int level) {
    if (level > kHighestLevel) {
      return Value();
    }
    ValueResult left = Binary(level + 1);
    while (std::holds_alternative<double>(left)) {
      const std::optional<FoundOperator> found = OperatorAhead();
      if (!found || found->level != level) {
        break;
      }
      const std::size_t opAt = at_;
      at_ = found->end;
      ValueResult right = Binary(level + 1);
      if (std::holds_alternative<LineError>(right)) {
        return right;
      }
      left = Finite(Operate(found->op, std::get<double>(left), std::get<double>(right)), opAt);
    }
    return left;
  }

  // A binary operator found ahead, and where it ends.
  struct FoundOperator {
    Operator op;
    int level;
    std::size_t end; // just after it
  };

  // The binary operator that comes next, if one does.
  std::optional<FoundOperator> OperatorAhead() {
    const char c = Peek();
    const std::size_t after = at_ + 1;
    switch (c) {
    case '*': {
      Reader rest(line_, after, parameters_);
      if (rest.Peek() == '*') {
        return FoundOperator{Operator::Power, 5, rest.At() + 1};
      }
      return FoundOperator{Operator::Times, 4, after};
    }
    case '/':
      return FoundOperator{Operator::Divide, 4, after};
    case '+':
      return FoundOperator{Operator::Plus, 3, after};
    case '-':
      return FoundOperator{Operator::Minus, 3, after};
    default:
      break;
    }
    for (const WordOperator &word : kWordOperators) {
      if (const std::size_t end = Match(word.name); end != std::string_view::npos) {
        return FoundOperator{word.op, word.level, end};
      }
    }
    return std::nullopt;
  }

  // '#' and a number (#12, ##3, #[1+2]) or a name (#<depth>): the parameter's value.
  ValueResult Parameter() {
    const std::size_t hashAt = at_++;
    auto target = Target(hashAt);
    if (auto *error = std::get_if<LineError>(&target)) {
      return std::move(*error);
    }
    const auto &which = std::get<ParameterKey>(target);
    ParameterValue value =
        std::visit([this](const auto &key) { return parameters_.Get(key); }, which);
    if (auto *message = std::get_if<std::string>(&value)) {
      return LineError{ColumnAt(hashAt), std::move(*message)};
    }
    return std::get<double>(value);
  }

  // The name up to '>', the '<' at `openAt` read.
  KeyResult Name(std::size_t openAt) {
    const std::size_t close = line_.find('>', at_);
    if (close == std::string_view::npos) {
      return LineError{ColumnAt(openAt), "'<' is not closed: add '>'"};
    }
    std::string name = NormalizedName(line_.substr(at_, close - at_));
    at_ = close + 1;
    if (name.empty()) {
      return LineError{ColumnAt(openAt), "#<> names no parameter"};
    }
    return ParameterKey(std::move(name));
  }

  // A parameter number: `value` if whole, as LinuxCNC takes it.
  static KeyResult ParameterNumber(double value, std::size_t hashAt) {
    if (const std::optional<int> number = WholeNumber(value)) {
      return ParameterKey(*number);
    }
    const bool huge = std::abs(value) >= kWordLimit;
    return LineError{ColumnAt(hashAt),
                     huge ? "no parameter has the number " + ShownNumber(value)
                          : "parameter number " + ShownNumber(value) + " is not a whole number"};
  }

  // A function call: its name, then its argument (or ATAN's two, or EXISTS's name).
  ValueResult Call(const FunctionName &function) {
    const std::size_t nameAt = at_;
    at_ = Match(function.name);
    if (function.function == Function::Exists) {
      return Exists(nameAt);
    }
    if (Peek() != '[') {
      const std::string name(function.name);
      return LineError{ColumnAt(nameAt),
                       name + " needs its argument in brackets: " + name + "[...]"};
    }
    ValueResult argument = Bracketed();
    if (std::holds_alternative<LineError>(argument)) {
      return argument;
    }
    if (function.function == Function::Atan) {
      return Atan(std::get<double>(argument), nameAt);
    }
    return Finite(Evaluate(function.function, function.name, std::get<double>(argument)), nameAt);
  }

  // ATAN[y]/[x], in degrees, all four quadrants.
  ValueResult Atan(double y, std::size_t nameAt) {
    if (!Take('/') || Peek() != '[') {
      return LineError{ColumnAt(nameAt), "ATAN takes two arguments: ATAN[y]/[x]"};
    }
    ValueResult x = Bracketed();
    if (std::holds_alternative<LineError>(x)) {
      return x;
    }
    return Finite(std::atan2(y, std::get<double>(x)) / kRadiansPerDegree, nameAt);
  }

  // EXISTS[#<name>]: 1 when the named parameter has a value, 0 when not.
  ValueResult Exists(std::size_t nameAt) {
    const LineError misuse{ColumnAt(nameAt), "EXISTS takes one named parameter: EXISTS[#<name>]"};
    if (!Take('[') || !Take('#') || !Take('<')) {
      return misuse;
    }
    auto name = Name(at_ - 1);
    if (auto *error = std::get_if<LineError>(&name)) {
      return std::move(*error);
    }
    if (!Take(']')) {
      return misuse;
    }
    const auto &which = std::get<ParameterKey>(name);
    return parameters_.Exists(std::get<std::string>(which)) ? 1.0 : 0.0;
  }

  std::string_view line_;
  std::size_t at_;
  const Parameters &parameters_;
  int depth_ = 0;
};

// ReadNumber's rules for a plain number after a letter: a sign first, digits, at most one
// decimal point, blanks anywhere, below kWordLimit.
ValueResult PlainWordNumber(std::string_view line, std::size_t &at, std::size_t letterAt) {
  const std::string letter(1, Upper(line[letterAt]));
  std::string number;
  bool digits = false;
  int points = 0;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    const bool sign = (c == '+' || c == '-') && number.empty();
    if (IsDigit(c) || c == '.' || sign) {
      number += c;
      digits = digits || IsDigit(c);
      points += c == '.' ? 1 : 0;
    } else if (!IsBlank(c)) {
      break;
    }
  }
  const std::uint32_t column = ColumnAt(letterAt);
  if (number.empty()) {
    return LineError{column, letter + " has no number", ErrorKind::badNumber};
  }
  if (!digits || points > 1) {
    return LineError{column, "malformed number " + Quoted(number) + " after " + letter, ErrorKind::badNumber};
  }
  const std::size_t skip = number.front() == '+' ? 1 : 0;
  double value = 0;
  const auto [end, error] =
      std::from_chars(number.data() + skip, number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() ||
      std::abs(value) >= kWordLimit) {
    return LineError{column, "number " + Quoted(number) + " after " + letter +
                                 " is too large: keep it below 1000000000", ErrorKind::badNumber};
  }
  return value;
}

// Whether the word's value at `at` is more than a plain number: after any sign, a parameter,
// an expression or a function.
bool ComputedValueAhead(std::string_view line, std::size_t at, const Parameters &parameters) {
  Reader reader(line, at, parameters);
  if (const char sign = reader.Peek(); sign == '+' || sign == '-') {
    reader.Take(sign);
  }
  const char c = reader.Peek();
  return c == '#' || c == '[' || reader.FunctionAhead() != nullptr;
}

} // namespace

std::optional<int> WholeNumber(double value) {
  const double whole = std::round(value);
  if (std::abs(value - whole) > kWholeTolerance || std::abs(whole) > kWordLimit) {
    return std::nullopt;
  }
  return static_cast<int>(whole);
}

std::uint32_t ColumnAt(std::size_t index) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(index + 1, std::numeric_limits<std::uint32_t>::max()));
}

ValueResult ReadWordValue(std::string_view line, std::size_t &at, std::size_t letterAt,
                          const Parameters &parameters) {
  if (!ComputedValueAhead(line, at, parameters)) {
    return PlainWordNumber(line, at, letterAt);
  }
  ValueResult value = ReadValue(line, at, parameters);
  if (const double *number = std::get_if<double>(&value);
      number && std::abs(*number) >= kWordLimit) {
    const char letter = Upper(line[letterAt]);
    return LineError{ColumnAt(letterAt), std::string(1, letter) + " is " + ShownNumber(*number) +
                                             ": keep it below 1000000000"};
  }
  return value;
}

ValueResult ReadValue(std::string_view line, std::size_t &at, const Parameters &parameters) {
  Reader reader(line, at, parameters);
  ValueResult value = reader.Value();
  at = reader.At();
  return value;
}

AssignmentResult ReadAssignment(std::string_view line, std::size_t &at,
                                const Parameters &parameters) {
  Reader reader(line, at, parameters);
  const std::size_t hashAt = at;
  if (!reader.Take('#')) {
    return LineError{ColumnAt(at), "a parameter setting starts with '#'"};
  }
  auto target = reader.Target(hashAt);
  if (auto *error = std::get_if<LineError>(&target)) {
    return std::move(*error);
  }
  if (!reader.Take('=')) {
    return LineError{ColumnAt(hashAt), "a parameter is set with '=': #1 = 5"};
  }
  ValueResult value = reader.Value();
  if (auto *error = std::get_if<LineError>(&value)) {
    return std::move(*error);
  }
  at = reader.At();
  return Assignment{std::move(std::get<ParameterKey>(target)), std::get<double>(value),
                    ColumnAt(hashAt)};
}

std::optional<LineError> Refused(std::span<const Assignment> assignments,
                                 const Parameters &parameters) {
  for (const Assignment &assignment : assignments) {
    ParameterRefusal refusal =
        std::visit([&](const auto &key) { return parameters.Refusal(key, assignment.value); },
                   assignment.target);
    if (refusal) {
      return LineError{assignment.column, std::move(*refusal)};
    }
  }
  return std::nullopt;
}

std::optional<LineError> Apply(std::span<const Assignment> assignments, Parameters &parameters) {
  // All checked before any is set: a line refused leaves every parameter as it was, with no copy
  // of the parameters to fall back on (a copy per line made long programs quadratic).
  if (std::optional<LineError> refused = Refused(assignments, parameters)) {
    return refused;
  }
  for (const Assignment &assignment : assignments) {
    std::visit([&](const auto &key) { parameters.Set(key, assignment.value); }, assignment.target);
  }
  return std::nullopt;
}

std::string Described(char c) {
  const auto byte = static_cast<unsigned char>(c);
  char text[24];
  if (byte > 32 && byte < 127) {
    std::snprintf(text, sizeof text, "character '%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02X", static_cast<unsigned>(byte));
  }
  return text;
}

} // namespace gcode::ngc
