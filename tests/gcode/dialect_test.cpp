// dialect_test.cpp - LinuxCNC's dialect: parameter scopes, expressions and their errors, o-word
// programs run through the flow runner with a stand-in for the interpreter, message comments
// and polar coordinates. Values marked "rs274" were checked against LinuxCNC's rs274.
#include "gcode/interpreter.h"
#include "gcode/expression.h"
#include "gcode/flow.h"
#include "gcode/message.h"
#include "gcode/parameters.h"
#include "gcode/polar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace ngc = gcode::ngc;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// ParameterValue holds either a number or an error message. The check records a failure when it
// holds the message. Its streamed std::get is only evaluated when that check fails, so it never
// reads the wrong alternative. The NaN returned then makes any later EXPECT_EQ on the value fail
// too, since NaN equals nothing.
double ValueOf(const ngc::ParameterValue &value) {
  EXPECT_TRUE(std::holds_alternative<double>(value)) << std::get<std::string>(value);
  return std::holds_alternative<double>(value) ? std::get<double>(value) : kNotANumber;
}

// Set yields nothing on success, so EXPECT_FALSE passes. On refusal it yields the message, which
// EXPECT_EQ compares as a string. Numbered parameters exist from #1 to #5399 and read 0 before any
// Set. A named one must be set before Get or Exists sees it.
TEST(NgcParameters, NamesIgnoreCaseAndBlanksAndMustBeSetFirst) {
  ngc::Parameters parameters;
  EXPECT_EQ(ValueOf(parameters.Get(5399)), 0) << "numbered parameters are 0 until set";
  EXPECT_EQ(std::get<std::string>(parameters.Get("feed")), "#<feed> is not defined");
  EXPECT_FALSE(parameters.Exists("feed"));
  // "P a R am" is stored as "param": blanks are dropped and case is folded, so "param" and "PARAM"
  // both find it.
  EXPECT_FALSE(parameters.Set("P a R am", 4));
  EXPECT_EQ(ValueOf(parameters.Get("param")), 4);
  EXPECT_TRUE(parameters.Exists("PARAM"));
  EXPECT_EQ(std::get<std::string>(parameters.Get(5400)),
            "#5400 does not exist: numbered parameters run from #1 to #5399");
  EXPECT_EQ(parameters.Set(0, 1), "#0 does not exist: numbered parameters run from #1 to #5399");
}

TEST(NgcParameters, ProvidedValuesAreReadOnly) {
  // Provide writes values that Set refuses as read-only. Provide itself may overwrite them again,
  // as the third call does.
  ngc::Parameters parameters;
  parameters.Provide(5420, 1.5);
  parameters.Provide("_X", 1.5);
  EXPECT_EQ(ValueOf(parameters.Get(5420)), 1.5);
  EXPECT_EQ(ValueOf(parameters.Get("_x")), 1.5);
  EXPECT_EQ(parameters.Set(5420, 2), "#5420 is read-only");
  EXPECT_EQ(parameters.Set("_x", 2), "#<_x> is read-only");
  parameters.Provide(5420, 3);
  EXPECT_EQ(ValueOf(parameters.Get(5420)), 3) << "the interpreter updates it";
}

// Inside a call, #1 to #30 belong to the call. Named parameters without a leading underscore are
// local to their scope, while "_" names and #31 upward are shared with the caller.
TEST(NgcParameters, ACallHasItsOwnArgumentsAndLocalsAndSharesTheRest) {
  ngc::Parameters parameters;
  for (const int number : {1, 2, 3, 31}) {
    EXPECT_FALSE(parameters.Set(number, number * 10));
  }
  EXPECT_FALSE(parameters.Set("local", 1));
  EXPECT_FALSE(parameters.Set("_global", 2));

  const double arguments[] = {-1, -2};
  // Two arguments fill only #1 and #2. A number past them, like #3, still reads the caller's value
  // (30). A Set on #3 inside the call is gone after LeaveCall, since #3 reads 30 again.
  parameters.EnterCall(arguments);
  EXPECT_EQ(parameters.CallDepth(), 1U);
  EXPECT_EQ(ValueOf(parameters.Get(1)), -1);
  EXPECT_EQ(ValueOf(parameters.Get(2)), -2);
  EXPECT_EQ(ValueOf(parameters.Get(3)), 30) << "past the arguments, the caller's value";
  EXPECT_FALSE(parameters.Exists("local")) << "the caller's locals are not seen";
  EXPECT_EQ(ValueOf(parameters.Get("_global")), 2);
  EXPECT_FALSE(parameters.Set(1, 100));
  EXPECT_FALSE(parameters.Set(3, 300));
  EXPECT_FALSE(parameters.Set(31, 310));
  EXPECT_FALSE(parameters.Set("local", 5));
  EXPECT_FALSE(parameters.Set("_global", 6));
  parameters.LeaveCall();

  EXPECT_EQ(parameters.CallDepth(), 0U);
  EXPECT_EQ(ValueOf(parameters.Get(1)), 10) << "#1..#30 return to the caller's";
  EXPECT_EQ(ValueOf(parameters.Get(3)), 30);
  EXPECT_EQ(ValueOf(parameters.Get(31)), 310) << "#31 and above are global";
  EXPECT_EQ(ValueOf(parameters.Get("local")), 1) << "the call's local is gone, the caller's back";
  EXPECT_EQ(ValueOf(parameters.Get("_global")), 6);
}

TEST(NgcParameters, ManyNamesKeepTheirOwnValuesInTheirScopesAndCopies) {
  constexpr int kNames = 5000; // the name table grows ten times on the way
  const auto name = [](const char *prefix, int n) { return prefix + std::to_string(n); };
  ngc::Parameters parameters;
  for (int n = 0; n < kNames; ++n) {
    ASSERT_FALSE(parameters.Set(name("_p", n), n));
    ASSERT_FALSE(parameters.Set(name("P ", n), -n)) << "a local: p0, p1, ...";
  }
  for (int n = 0; n < kNames; n += 2) {
    ASSERT_FALSE(parameters.Set(name("_P", n), n + 0.5)) << "set again, not added";
  }
  // The copy is taken before "_p1" is set to 100, so it must still read 1 if its table is separate
  // from the original's.
  const ngc::Parameters copy = parameters;
  ASSERT_FALSE(parameters.Set("_p1", 100));
  EXPECT_EQ(ValueOf(copy.Get("_p1")), 1) << "a copy has its own names";

  // One zero argument only opens a call scope. The loop then checks that every global is seen
  // through it and no caller local is.
  const double none[] = {0.0};
  parameters.EnterCall(none);
  for (int n = 0; n < kNames; ++n) {
    ASSERT_EQ(ValueOf(parameters.Get(name("_p", n))), n == 1 ? 100 : n + (n % 2 == 0 ? 0.5 : 0))
        << n;
    ASSERT_FALSE(parameters.Exists(name("p", n))) << "the caller's locals are not seen";
  }
  EXPECT_FALSE(parameters.Exists(name("_p", kNames)));
  parameters.LeaveCall();
  for (int n = 0; n < kNames; ++n) {
    ASSERT_EQ(ValueOf(parameters.Get(name("p", n))), -n) << n;
  }
}

// Persistent lists 119 numbered values, set or not, from 5161 first to 5390 last. The user
// parameter #5000 is not among them even after a Set. The true and false lists straddle the ends
// of the kept ranges, such as 5161 and 5169 kept but 5160 and 5170 not.
TEST(NgcParameters, PersistentOnesAreListedAndRestored) {
  ngc::Parameters parameters;
  EXPECT_FALSE(parameters.Set(5221, 12.5)); // G54's X
  EXPECT_FALSE(parameters.Set(5000, 1));    // a user parameter: not kept
  const std::vector<ngc::NumberedValue> kept = parameters.Persistent();
  ASSERT_EQ(kept.size(), 119U) << "the numbers LinuxCNC's rs274 writes to its parameter file";
  EXPECT_EQ(kept.front(), ngc::NumberedValue(5161, 0));
  EXPECT_EQ(kept.back(), ngc::NumberedValue(5390, 0));
  for (const int number : {5161, 5169, 5181, 5189, 5210, 5219, 5220, 5230, 5241, 5381, 5390}) {
    EXPECT_TRUE(ngc::IsPersistent(number)) << number;
  }
  for (const int number : {5160, 5170, 5180, 5190, 5209, 5231, 5240, 5391, 5000}) {
    EXPECT_FALSE(ngc::IsPersistent(number)) << number;
  }

  ngc::Parameters restored;
  // RestorePersistent also yields nothing on success. It copies back only what Persistent listed,
  // so #5000 stays 0 in the new set.
  EXPECT_FALSE(restored.RestorePersistent(kept));
  EXPECT_EQ(ValueOf(restored.Get(5221)), 12.5);
  EXPECT_EQ(ValueOf(restored.Get(5000)), 0);

  const ngc::NumberedValue damaged[] = {{5222, 1}, {31, 2}};
  EXPECT_EQ(restored.RestorePersistent(damaged),
            "#31 is not a parameter that is kept between programs");
  const ngc::NumberedValue notANumber[] = {{5222, 1}, {5223, kNotANumber}};
  EXPECT_EQ(restored.RestorePersistent(notANumber), "#5223 is not a finite number");
  // -1e9 is refused: the bound is on the size of the value, and 1e9 itself is not below it.
  const ngc::NumberedValue tooLarge[] = {{5222, 1}, {5161, -1e9}};
  EXPECT_EQ(restored.RestorePersistent(tooLarge),
            "#5161 is -1e+09: a parameter kept between programs (an offset, a stored position) "
            "stays below 1000000000, as a word does");
  EXPECT_EQ(ValueOf(restored.Get(5222)), 0) << "a refused list sets nothing";
}

// Formats an expression error as "COLUMN: message". The column is 1-based in the text that was
// read.
std::string Described(const ngc::LineError &error) {
  return std::to_string(error.column) + ": " + error.message;
}

// Parameters as the expression tables expect them.
ngc::Parameters Sample() {
  ngc::Parameters parameters;
  EXPECT_FALSE(parameters.Set(1, 3));
  EXPECT_FALSE(parameters.Set(2, 1));
  EXPECT_FALSE(parameters.Set("depth", -2));
  return parameters;
}

// The value of `text` read whole, or "COLUMN: message".
std::variant<double, std::string> Evaluated(std::string_view text) {
  const ngc::Parameters parameters = Sample();
  std::size_t at = 0;
  const ngc::ValueResult value = ngc::ReadValue(text, at, parameters);
  if (const auto *error = std::get_if<ngc::LineError>(&value)) {
    return Described(*error);
  }
  if (at != text.size()) {
    return "read only " + std::to_string(at) + " characters";
  }
  return std::get<double>(value);
}

TEST(NgcExpressions, FollowLinuxCncPrecedenceAndFunctions) {
  // Worked cases: "2 ** 3 ** 2" is (2**3)**2 = 64, not 2**9. "1 OR 0 AND 0" is (1 OR 0) AND 0 = 0,
  // as AND and OR share a level. "1 LT 2 LT 3" is (1 LT 2) LT 3 = 1 LT 3 = 1. Angles are degrees,
  // so ATAN[1]/[-1] lands in the second quadrant at 135. FIX and FUP round down and up, and ROUND
  // takes halves away from zero.
  const struct {
    std::string_view text;
    double value;
  } cases[] = {
      {"[1 + 2 * 3]", 7},
      {"[2.0 / 3 * 1.5 - 5.5 / 11.0]", 0.5}, // LinuxCNC's own example
      {"[2 ** 3 ** 2]", 64},                 // left to right (rs274)
      {"[-2 ** 2]", 4},                      // the sign belongs to the number
      {"[2 * -3]", -6},
      {"[2--3]", 5},
      {"[--1]", 1},
      {"[-7 MOD 3]", 2}, // never negative for a positive divisor (rs274)
      {"[7 MOD -3]", 1},
      {"[7.5 mod 2]", 1.5},
      {"[1 + 2 EQ 3]", 1},
      {"[1 EQ 1.0000001]", 1}, // EQ within 1e-6
      {"[1 NE 1.00001]", 1},
      {"[1 GE 1.0000001]", 0}, // ordering has no tolerance (rs274)
      {"[1 LE 0.9999999]", 0},
      {"[2 GT 1 AND 0]", 0},
      {"[1 OR 0 AND 0]", 0}, // one level, left to right
      {"[0 XOR 3]", 1},
      {"[2 XOR 3]", 0},
      {"[1 LT 2 LT 3]", 1},
      {"[1 + [2 * 3]]", 7},
      {"ABS[-2]", 2},
      {"[ACOS[0.5]]", 60},
      {"ASIN[1]", 90},
      {"ATAN[1]/[-1]", 135},
      {"COS[60]", 0.5},
      {"EXP[1]", std::numbers::e},
      {"FIX[-2.8]", -3},
      {"FUP[-2.8]", -2},
      {"FIX[2.8]", 2},
      {"FUP[2.8]", 3},
      {"LN[EXP[2]]", 2},
      {"ROUND[2.5]", 3},
      {"ROUND[-2.5]", -3},
      {"SIN[30]", 0.5},
      {"SQRT[16]", 4},
      {"TAN[45]", 1},
      {"[ a b s[-1] + 1 2 . 5 ]", 13.5}, // blanks anywhere, any case
      {"[1ANDABS[2]]", 1},
      {"[1 m o d 2]", 1},
      {"#1", 3},
      {"##2", 3},
      {"#[1+1]", 1},
      {"# 1", 3},
      {"#[1.00001]", 3}, // within 0.0001 of a whole number
      {"#<Depth>", -2},
      {"#< d E p t h >", -2},
      {"-#<depth>", 2},
      {"[#1 * #<depth>]", -6},
      {"EXISTS[#<depth>]", 1},
      {"EXISTS[#<nothing>]", 0},
      {"12.5", 12.5},
  };
  // Each case must be a number within 1e-9. An error string fails the case and prints its message.
  for (const auto &c : cases) {
    const auto value = Evaluated(c.text);
    ASSERT_TRUE(std::holds_alternative<double>(value)) << c.text << ": " << std::get<1>(value);
    EXPECT_NEAR(std::get<double>(value), c.value, 1e-9) << c.text;
  }
}

TEST(NgcExpressions, ErrorsNameTheirColumn) {
  // 100 opening brackets: the 65th, at column 65, is the first past the 64 nested levels allowed,
  // so reading stops there.
  const std::string tooDeep(100, '[');
  // Columns point at the part that failed. In "[1 / 0]", column 4 is the '/'. In "[[-8] **
  // [1/3]]", column 7 is the '**'. In "[SQRT[-1]]", column 2 is the function name.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[1 / 0]", "4: division by zero"},
      {"[1 MOD 0]", "4: MOD 0: division by zero"},
      {"[[-8] ** [1/3]]", "7: -8 ** 0.333333: a negative number has no power that is not a whole "
                          "number"},
      {"[0 ** -1]", "4: the result is not a finite number"},
      {"[2 * EXP[1000]]", "6: the result is not a finite number"},
      {"[SQRT[-1]]", "2: SQRT[-1]: the argument must be 0 or above"},
      {"ACOS[2]", "1: ACOS[2]: the argument must be between -1 and 1"},
      {"ASIN[-1.5]", "1: ASIN[-1.5]: the argument must be between -1 and 1"},
      {"[LN[0]]", "2: LN[0]: the argument must be above 0"},
      {"[1 + 2", "1: '[' is not closed: add ']'"},
      {"[1 + [2]", "1: '[' is not closed: add ']'"},
      {"[1 FOO 2]", "4: unknown operator \"FOO\""},
      {"[1e5]", "3: unknown operator \"E\""},
      {"[1 2 $]", "6: the character '$' is no operator"},
      {"[FOO[2]]", "2: unknown function \"FOO\""},
      {"[ATAN[1]]", "2: ATAN takes two arguments: ATAN[y]/[x]"},
      {"ABS 1", "1: ABS needs its argument in brackets: ABS[...]"},
      {"EXISTS[#1]", "1: EXISTS takes one named parameter: EXISTS[#<name>]"},
      {"[]", "2: a value is missing: found the character ']' where a number, a parameter (#) or "
             "an expression ([ ]) belongs"},
      {"[1 +", "4: a value is missing at the end of the line"},
      {"[1.2.3]", "2: malformed number \"1.2.3\""},
      {"#<nothing>", "1: #<nothing> is not defined"},
      {"[1 + #6000]", "6: #6000 does not exist: numbered parameters run from #1 to #5399"},
      {"#0", "1: #0 does not exist: numbered parameters run from #1 to #5399"},
      {"#[1.5]", "1: parameter number 1.5 is not a whole number"},
      {"#[10 ** 12]", "1: no parameter has the number 1e+12"},
      {"#<abc", "2: '<' is not closed: add '>'"},
      {"#<>", "2: #<> names no parameter"},
      {tooDeep, "65: the expression is nested more than 64 levels deep"},
  };
  for (const auto &c : cases) {
    const auto value = Evaluated(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(value)) << c.text;
    EXPECT_EQ(std::get<std::string>(value), c.error) << c.text;
  }
}

// The word at the start of `line` read: its value, or "COLUMN: message"; and what follows it.
std::string Word(std::string_view line) {
  const ngc::Parameters parameters = Sample();
  std::size_t at = 1;
  const ngc::ValueResult value = ngc::ReadWordValue(line, at, 0, parameters);
  if (const auto *error = std::get_if<ngc::LineError>(&value)) {
    return Described(*error);
  }
  const std::size_t rest = std::min(line.find_first_not_of(' ', at), line.size());
  return gcode::DecimalText(std::get<double>(value)) + " then \"" + std::string(line.substr(rest)) +
         '"';
}

// "X#1+2" stops after #1, leaving "+2" unread. 999999999.9999 passes but 1000000000 does not,
// whether written as a number or computed in brackets, so the bound is strictly below 1e9.
TEST(NgcWords, TakeParametersAndExpressionsAndKeepTheNumberRules) {
  const struct {
    std::string_view line;
    std::string read;
  } cases[] = {
      {"X-1.5 Y2", "-1.5 then \"Y2\""},
      {"x 1 0 . 5", "10.5 then \"\""},
      {"X#1", "3 then \"\""},
      {"X-#<depth> Y0", "2 then \"Y0\""},
      {"X[#1*2]", "6 then \"\""},
      {"X#1+2", "3 then \"+2\""}, // '#' binds first: the rest is no part of the word (rs274)
      {"X sin[30]", "0.5 then \"\""},
      {"X-[2]", "-2 then \"\""},
      {"X+#1", "3 then \"\""},
      {"X999999999.9999", "999999999.9999 then \"\""},
      // The messages of plain numbers are those of the interpreter before expressions.
      {"X", "1: X has no number"},
      {"X Y1", "1: X has no number"},
      {"XA1", "1: X has no number"},
      {"X1.2.3", "1: malformed number \"1.2.3\" after X"},
      {"X-", "1: malformed number \"-\" after X"},
      {"X+-1", "1: malformed number \"+\" after X"},
      {"X1000000000", "1: number \"1000000000\" after X is too large: keep it below 1000000000"},
      {"X[1000000000]", "1: X is 1e+09: keep it below 1000000000"},
      {"X[1/0]", "4: division by zero"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Word(c.line), c.read) << c.line;
  }
}

// Reads every setting of `line` and makes them take effect: "" or "COLUMN: message".
std::string Assigned(std::string_view line, ngc::Parameters &parameters) {
  std::vector<ngc::Assignment> assignments;
  for (std::size_t at = 0; at < line.size();) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    ngc::AssignmentResult read = ngc::ReadAssignment(line, at, parameters);
    if (const auto *error = std::get_if<ngc::LineError>(&read)) {
      return Described(*error);
    }
    assignments.push_back(std::get<ngc::Assignment>(std::move(read)));
  }
  const std::optional<ngc::LineError> error = ngc::Apply(assignments, parameters);
  return error ? Described(*error) : "";
}

TEST(NgcAssignments, TakeEffectAfterTheWholeLineIsRead) {
  ngc::Parameters parameters;
  // "#2 = #1" is read while #1 is still 0, so #2 gets 0 even though #1 = 5 stands before it. Of
  // the two settings of #3, the later one (6) remains.
  ASSERT_EQ(Assigned("#1 = 5 #2 = #1 #3=15 #3=6", parameters), "");
  EXPECT_EQ(ValueOf(parameters.Get(1)), 5);
  EXPECT_EQ(ValueOf(parameters.Get(2)), 0) << "#1 was still 0 when the line was read";
  EXPECT_EQ(ValueOf(parameters.Get(3)), 6) << "the last setting wins";

  // #1 is 5 from the line before, so "##1 = 7" sets #5. "[#1 + 2]" is 7. The blanks inside "# < _
  // Tool >" drop out to give "_tool".
  ASSERT_EQ(Assigned("##1 = 7 #<Width> = [#1 + 2] # < _ Tool > = -1", parameters), "");
  EXPECT_EQ(ValueOf(parameters.Get(5)), 7) << "##1 sets the parameter #1 names";
  EXPECT_EQ(ValueOf(parameters.Get("width")), 7);
  EXPECT_EQ(ValueOf(parameters.Get("_tool")), -1);

  parameters.Provide(5420, 12.5);
  const struct {
    std::string_view line;
    std::string error;
  } refused[] = {
      {"#1 5", "1: a parameter is set with '=': #1 = 5"},
      {"#1 =", "4: a value is missing at the end of the line"},
      {"#2 = 1 #5420 = 1", "8: #5420 is read-only"},
      {"#6000 = 1", "1: #6000 does not exist: numbered parameters run from #1 to #5399"},
      {"#<nope> = #<nothing>", "11: #<nothing> is not defined"},
  };
  for (const auto &c : refused) {
    EXPECT_EQ(Assigned(c.line, parameters), c.error) << c.line;
  }
  EXPECT_EQ(ValueOf(parameters.Get(2)), 0) << "a line refused sets none of its parameters";
}

// Flow and scan errors carry a 1-based line as well: "LINE:COLUMN: message".
std::string Described(const gcode::GcodeError &error) {
  return std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.message;
}

// Runs a line of G-code as the interpreter will: every word's value and setting read, then the
// settings taking effect. Its words as read ("G0 X10"), or the error.
std::variant<std::string, ngc::LineError> RunLine(std::string_view line,
                                                  ngc::Parameters &parameters) {
  std::string words;
  std::vector<ngc::Assignment> assignments;
  for (std::size_t at = 0; at < line.size();) {
    if (line[at] == ' ') {
      ++at;
    } else if (line[at] == '(') {
      at = std::min(line.find(')', at), line.size() - 1) + 1;
    } else if (line[at] == '#') {
      ngc::AssignmentResult read = ngc::ReadAssignment(line, at, parameters);
      if (const auto *error = std::get_if<ngc::LineError>(&read)) {
        return *error;
      }
      assignments.push_back(std::get<ngc::Assignment>(std::move(read)));
    } else {
      const std::size_t letterAt = at++;
      const ngc::ValueResult value = ngc::ReadWordValue(line, at, letterAt, parameters);
      if (const auto *error = std::get_if<ngc::LineError>(&value)) {
        return *error;
      }
      words += (words.empty() ? "" : " ") + std::string(1, line[letterAt]) +
               gcode::DecimalText(std::get<double>(value));
    }
  }
  if (std::optional<ngc::LineError> error = ngc::Apply(assignments, parameters)) {
    return *error;
  }
  return words;
}

// The words of each line of G-code the program ran, up to M2 ("G0 X1, G0 X2"), or its first
// error ("LINE:COLUMN: message").
std::string Ran(std::string_view text, ngc::FlowLimits limits = {}) {
  auto scanned = ngc::FlowProgram::Scan(std::string(text));
  if (const auto *error = std::get_if<gcode::GcodeError>(&scanned)) {
    return Described(*error);
  }
  const auto &program = std::get<ngc::FlowProgram>(scanned);
  ngc::Parameters parameters;
  ngc::FlowRunner runner(program, parameters, limits);
  std::string ran;
  for (;;) {
    const ngc::FlowStep step = runner.Next();
    if (const auto *error = std::get_if<gcode::GcodeError>(&step)) {
      return Described(*error);
    }
    if (std::holds_alternative<ngc::ProgramEnd>(step)) {
      return ran;
    }
    if (std::holds_alternative<ngc::OWordStretch>(step)) {
      continue;
    }
    const std::size_t index = std::get<std::size_t>(step);
    const auto line = program.Line(index);
    if (const auto *error = std::get_if<gcode::GcodeError>(&line)) {
      return Described(*error);
    }
    const auto words = RunLine(std::get<std::string_view>(line), parameters);
    if (const auto *error = std::get_if<ngc::LineError>(&words)) {
      return Described(
          gcode::GcodeError{static_cast<std::uint32_t>(index + 1), error->column, error->message});
    }
    const std::string &said = std::get<std::string>(words);
    // A line of settings only says "" and adds neither text nor a comma. Otherwise a comma and
    // blank separate the lines' words, e.g. "X1" then "Y2" gives "X1, Y2".
    ran += ran.empty() || said.empty() ? said : ", " + said;
    // M2 ends the run here even if lines follow, as in the case whose subroutine comes after "M2".
    if (said == "M2") {
      return ran;
    }
  }
}

TEST(NgcFlow, ProgramsRunTheLinesTheirControlFlowChooses) {
  // Worked cases: "hyp" returns SQRT[9 + 16] = 5, sets _value_returned to 1, and the caller's #1
  // is 7 again afterwards. The factorial returns #1 * #<_value> at each level: 1, 2, 6, 24, 120.
  // "repeat [2.5]" runs twice, while 0 and -1 run nothing. In the nested repeat, call [1] prints
  // X1, then call [0] gives X0 X0, and the second pass repeats that: X1, X0, X0, X1, X0, X0. "[3 +
  // 4.00001]" is within tolerance of 7, so it calls o7.
  const struct {
    std::string_view program;
    std::string ran;
  } cases[] = {
      {"#1 = 0\n"
       "o1 while [#1 lt 3]\n"
       "  G0 X[#1*10]\n"
       "  #1 = [#1+1]\n"
       "o1 endwhile\n",
       "G0 X0, G0 X10, G0 X20"},
      // A grid of holes, loops nested, named parameters.
      {"#<row> = 0\n"
       "o1 while [#<row> LT 2]\n"
       "  #<col> = 0\n"
       "  o2 while [#<col> LT 3]\n"
       "    X[#<col> * 10] Y[#<row> * 5]\n"
       "    #<col> = [#<col> + 1]\n"
       "  o2 endwhile\n"
       "  #<row> = [#<row> + 1]\n"
       "o1 endwhile\n",
       "X0 Y0, X10 Y0, X20 Y0, X0 Y5, X10 Y5, X20 Y5"},
      // A subroutine's arguments and result; the caller's #1 back after it.
      {"o<hyp> sub\n"
       "  o<hyp> return [SQRT[#1*#1 + #2*#2]]\n"
       "  X99\n"
       "o<hyp> endsub\n"
       "#1 = 7\n"
       "o<HYP> call [3] [4]\n"
       "X#<_value> Y#1 Z#<_value_returned>\n",
       "X5 Y7 Z1"},
      // Recursion: 5! with each call's own #1.
      {"o1 sub\n"
       "  o2 if [#1 LE 1]\n"
       "    o1 return [1]\n"
       "  o2 endif\n"
       "  o1 call [#1 - 1]\n"
       "o1 endsub [#1 * #<_value>]\n"
       "o1 call [5]\n"
       "X#<_value>\n",
       "X120"},
      {"o<pick> sub\n"
       "  o10 if [#1 LT 2]\n"
       "    X1\n"
       "  o10 elseif [#1 EQ 2]\n"
       "    X2\n"
       "  o10 elseif [#1 EQ 3]\n"
       "    X3\n"
       "  o10 else\n"
       "    X4\n"
       "  o10 endif\n"
       "o<pick> endsub\n"
       "o<pick> call [1]\n"
       "o<pick> call [2]\n"
       "o<pick> call [3]\n"
       "o<pick> call [9]\n",
       "X1, X2, X3, X4"},
      {"o1 if [0]\nX1\no1 endif\nX2", "X2"},
      {"o1 repeat [3]\nG91 X1\no1 endrepeat\no2 repeat [2.5]\nY1\no2 endrepeat", // rs274
       "G91 X1, G91 X1, G91 X1, Y1, Y1"},
      {"o1 repeat [0]\nX1\no1 endrepeat\no2 repeat [-1]\nX2\no2 endrepeat", ""},
      {"#1 = 0\n"
       "o1 while [1]\n"
       "  #1 = [#1 + 1]\n"
       "  o2 if [#1 EQ 2]\n"
       "    o1 continue\n"
       "  o2 endif\n"
       "  o3 if [#1 GT 4]\n"
       "    o1 break\n"
       "  o3 endif\n"
       "  X#1\n"
       "o1 endwhile\n"
       "Y1\n",
       "X1, X3, X4, Y1"},
      // LinuxCNC's do-while example: continue tests the condition (rs274).
      {"#1 = 0\n"
       "o100 do\n"
       "  X#1\n"
       "  o110 if [#1 EQ 2]\n"
       "    #1 = 3\n"
       "    o100 continue\n"
       "  o110 endif\n"
       "  #1 = [#1 + 1]\n"
       "o100 while [#1 LT 3]\n"
       "Y#1\n",
       "X0, X1, X2, Y3"},
      {"o1 do\nX1\no1 while [0]", "X1"},
      {"o1 repeat [5]\n"
       "  #1 = [#1 + 1]\n"
       "  o2 if [#1 EQ 2]\n"
       "    o1 continue\n"
       "  o2 endif\n"
       "  o3 if [#1 EQ 4]\n"
       "    o1 break\n"
       "  o3 endif\n"
       "  X#1\n"
       "o1 endrepeat\n",
       "X1, X3"},
      // A repeat in a recursive call counts for its own call.
      {"o1 sub\n"
       "  o2 repeat [2]\n"
       "    X#1\n"
       "    o3 if [#1 GT 0]\n"
       "      o1 call [#1 - 1]\n"
       "    o3 endif\n"
       "  o2 endrepeat\n"
       "o1 endsub\n"
       "o1 call [1]\n",
       "X1, X0, X0, X1, X0, X0"},
      // Subroutines run only when called, and may follow the call.
      {"o1 call\nM2\no1 sub\nX1\no1 endsub", "X1, M2"},
      {"o1 sub\nX1\no1 endsub\nX2", "X2"},
      {"#<n> = 7\no7 sub\nX7\no7 endsub\no[#<n>] call\no#<n> call\no [3 + 4.00001] call",
       "X7, X7, X7"},
      // A call clears the result of the last; a return without a value leaves it cleared.
      {"o1 sub\no1 endsub [2]\no2 sub\no2 return\no2 endsub\no1 call\no2 call\n"
       "X#<_value> Y#<_value_returned>",
       "X0 Y0"},
      // Local named parameters belong to their call.
      {"o1 sub\n#<x> = 5\nX#<x>\no1 endsub\n#<x> = 1\no1 call\nY#<x>", "X5, Y1"},
      {"#1=3\n#1=[#1+1] X#1\nY#1", "X3, Y4"},
      // Line numbers, comments, case, blanks and leading zeros around o-words.
      {"N10 O0100 SUB (a comment)\nX1\nN20 o 100 end sub ; done\no100 CALL", "X1"},
      {"o<a B> sub\nX1\no<A b> endsub\no< ab > call", "X1"},
      // Block labels are local to their subroutine; subroutine labels are global.
      {"o1 sub\no2 if [1]\nX1\no2 endif\no1 endsub\no2 if [1]\nX2\no2 endif\no1 call\no1 if [1]\n"
       "X3\no1 endif",
       "X2, X1, X3"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Ran(c.program), c.ran) << c.program;
  }
}

// The 31 arguments "[1]" are three characters each after the 8 characters of "o1 call ". The 31st
// therefore starts at column 9 + 30 * 3 = 99, where the refusal points.
TEST(NgcFlow, RuntimeErrorsNameLineAndColumn) {
  std::string thirtyOne;
  for (int i = 0; i < 31; ++i) {
    thirtyOne += "[1]";
  }
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {"o1 if [1/0]\no1 endif", "1:9: division by zero"},
      {"#1 = 1\no1 while [#1 LT #<limit>]\no1 endwhile", "2:17: #<limit> is not defined"},
      {"o1 if [1] X1\no1 endif", "1:11: an o-word line holds nothing after its value"},
      {"o1 sub\no1 endsub\no1 call 5", "3:9: call arguments go in brackets: o1 call [1] [2]"},
      {"o1 sub\no1 endsub\no1 call " + thirtyOne, "3:99: a call takes at most 30 arguments"},
      {"o1 sub\no1 endsub\no[1 + 2] call", "3:1: o3 call: no subroutine o3 is defined"},
      {"o1 sub\no1 endsub\no[1.5] call", "3:1: o[...] call: the label 1.5 is not a whole number"},
      // Nine nested calls are LinuxCNC's most: the tenth is refused (rs274).
      {"o1 sub\no1 call\no1 endsub\no1 call", "2:1: o1 call: calls nested more than 9 deep"},
      {"o1 sub\no1 return [#<nothing>]\no1 endsub\no1 call", "2:12: #<nothing> is not defined"},
      {"#<_value> = 1", "1:1: #<_value> is read-only"},
      {"X1\nY#<undefined>", "2:2: #<undefined> is not defined"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Ran(c.program), c.error) << c.program;
  }
}

TEST(NgcFlow, AnEndlessLoopEndsAtTheBoundOnExecutedLines) {
  ngc::FlowLimits limits;
  limits.maxExecutedLines = 1000;
  // Lines 1, 2, 3, 1, 2, 3, ...: the 1001st would be line 2.
  EXPECT_EQ(Ran("o1 while [1]\nX1\no1 endwhile", limits),
            "2:1: the program executed more than 1000 lines: an endless loop?");
  EXPECT_EQ(Ran("o1 do\no1 while [1]", limits),
            "2:1: the program executed more than 1000 lines: an endless loop?");
  EXPECT_EQ(Ran("o1 repeat [10 ** 300]\no1 endrepeat", limits),
            "2:1: the program executed more than 1000 lines: an endless loop?")
      << "a count too large to count down";
  // With a depth of 2, o1 calling o2 is two levels and runs. o1 calling itself reaches a third
  // level and is refused at its inner call.
  limits.maxCallDepth = 2;
  EXPECT_EQ(Ran("o2 sub\no2 endsub\no1 sub\no2 call\no1 endsub\no1 call", limits), "");
  EXPECT_EQ(Ran("o1 sub\no1 call\no1 endsub\no1 call", limits),
            "2:1: o1 call: calls nested more than 2 deep");
}

// A loop without G-code runs no line for its caller to look at: the caller gets a turn every
// kOWordStretch lines (the controller looks for a stop there), and the program goes on as before.
// The o-word lines are what a program keeps while its lines of G-code are read again as they
// run: their number is bounded, the first past the bound refused where it stands.
TEST(NgcFlow, AProgramOfMoreOWordLinesThanItsBoundIsRefused) {
  // Two lines for the sub plus kMaxOWordLines - 2 calls make exactly kMaxOWordLines o-word lines,
  // which Scan accepts. The added G0 line does not count toward the bound, so the refusal names
  // the call after it, at line kMaxOWordLines + 2.
  std::string program = "o1 sub\no1 endsub\n";
  for (std::size_t line = 2; line < ngc::kMaxOWordLines; ++line) {
    program += "o1 call\n";
  }
  EXPECT_TRUE(std::holds_alternative<ngc::FlowProgram>(ngc::FlowProgram::Scan(program)));
  program += "G0 X1\no1 call\n";
  const auto refused = ngc::FlowProgram::Scan(program);
  ASSERT_TRUE(std::holds_alternative<gcode::GcodeError>(refused));
  EXPECT_EQ(Described(std::get<gcode::GcodeError>(refused)),
            std::to_string(ngc::kMaxOWordLines + 2) + ":1: the program has more than " +
                std::to_string(ngc::kMaxOWordLines) + " o-word lines: split it");
}

TEST(NgcFlow, AStretchOfOWordLinesGivesTheCallerATurn) {
  // 5000 repeats of an empty loop yield stretch turns that Ran skips, and the run still reaches X1
  // and M2.
  EXPECT_EQ(Ran("o1 repeat [5000]\no1 endrepeat\nX1\nM2"), "X1, M2");

  const auto scanned = ngc::FlowProgram::Scan(std::string("o1 while [1]\no1 endwhile"));
  const auto &program = std::get<ngc::FlowProgram>(scanned);
  ngc::Parameters parameters;
  ngc::FlowLimits limits;
  // A bound of ten stretches: each turn must come when Executed reaches the next multiple of
  // kOWordStretch. After the tenth, the next step is the bound's error, not another turn.
  limits.maxExecutedLines = 10 * ngc::kOWordStretch;
  ngc::FlowRunner runner(program, parameters, limits);
  std::uint64_t turns = 0;
  ngc::FlowStep step = runner.Next();
  for (; std::holds_alternative<ngc::OWordStretch>(step); step = runner.Next()) {
    EXPECT_EQ(runner.Executed(), ++turns * ngc::kOWordStretch);
  }
  EXPECT_EQ(turns, 10U);
  EXPECT_TRUE(std::holds_alternative<gcode::GcodeError>(step)) << "the bound still ends it";
}

// All of these come from Scan, so Ran returns before any line runs. Most point at column 1, the
// o-word's start. Unknown or missing keywords point at column 4, and text after else points at
// column 9.
TEST(NgcFlow, MalformedStructuresAreRefusedBeforeAnythingRuns) {
  const struct {
    std::string_view program;
    std::string error;
  } cases[] = {
      {"o1 endif", "1:1: o1 endif without o1 if"},
      {"X1\no1 if [1]\nX1", "2:1: o1 if is never closed: add o1 endif"},
      {"o1 sub\nX1", "1:1: o1 sub is never closed: add o1 endsub"},
      {"o1 do\nX1", "1:1: o1 do is never closed: add o1 while [...]"},
      {"o1 repeat [2]\no1 endwhile", "2:1: o1 endwhile without o1 while"},
      {"o2 call", "1:1: o2 call: no subroutine o2 is defined"},
      {"o1 if [1]\no2 while [1]\no1 endif",
       "3:1: o2 while (line 2) is not closed: add o2 endwhile before o1 endif"},
      {"o1 if [1]\no1 endwhile", "2:1: o1 endwhile without o1 while"},
      {"o1 if [1]\no1 else\no1 elseif [1]\no1 endif", "3:1: o1 elseif after o1 else (line 2)"},
      {"o1 if [1]\no1 else\no1 else\no1 endif", "3:1: o1 else after o1 else (line 2)"},
      {"o1 else", "1:1: o1 else without o1 if"},
      {"o1 sub\no2 sub", "2:1: o2 sub inside o1 sub (line 1): define subroutines outside other "
                         "blocks"},
      {"o1 if [1]\no2 sub", "2:1: o2 sub inside o1 if (line 1): define subroutines outside other "
                            "blocks"},
      {"o1 sub\no1 endsub\no1 sub\no1 endsub", "3:1: o1 sub is defined twice: line 1 defines it "
                                               "already"},
      {"o1 if [1]\no1 endif\no1 if [1]\no1 endif", // rs274 refuses it too
       "3:1: o1 labels line 1 already: give each block its own label"},
      {"o1 while [1]\no1 if [1]", "2:1: o1 labels line 1 already: give each block its own label"},
      {"o1 return", "1:1: o1 return outside o1 sub"},
      {"o1 sub\no2 return\no1 endsub", "2:1: o2 return outside o2 sub"},
      {"o1 endsub", "1:1: o1 endsub without o1 sub"},
      {"o1 break", "1:1: o1 break outside an o1 while, do or repeat loop"},
      {"o1 if [1]\no1 continue\no1 endif", "2:1: o1 continue outside an o1 while, do or repeat "
                                           "loop"},
      {"o1 frob", "1:4: unknown o-word keyword \"frob\": use sub, endsub, call, return, if, "
                  "elseif, else, endif, while, endwhile, do, repeat, endrepeat, break or continue"},
      {"o<a>", "1:4: the o-word has no keyword: use sub, endsub, call, return, if, elseif, "
               "else, endif, while, endwhile, do, repeat, endrepeat, break or continue"},
      {"o1 if [1]\no1 else 5\no1 endif", "2:9: o1 else takes nothing after it"},
      {"o1 if\no1 endif", "1:1: o1 if needs a condition: o1 if [...]"},
      {"o1 repeat\no1 endrepeat", "1:1: o1 repeat needs a count: o1 repeat [3]"},
      {"o1.5 sub", "1:1: an o-word's number is a whole number"},
      {"o sub", "1:1: o needs a label: a number, a <name>, or for a call [...]"},
      {"o<> sub", "1:1: o<> has no name"},
      {"o<a sub", "1:2: '<' is not closed: add '>'"},
      {"o[1 call", "1:2: '[' is not closed: add ']'"},
      {"o[1] if [1]",
       "1:1: only a call takes a computed label: label if with a number or a <name>"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Ran(c.program), c.error) << c.program;
  }
}

// The array is indexed by the integer value of the message's kind, so its order must follow that
// enumeration's. No message at all shows as "none".
std::string Shown(const std::optional<ngc::Message> &message) {
  if (!message) {
    return "none";
  }
  const char *kinds[] = {"MSG", "DEBUG", "PRINT"};
  return std::string(kinds[static_cast<int>(message->kind)]) + " \"" + message->text + '"';
}

// Expected behaviour, as the cases show. Only the last comment on a line counts, so
// "(debug,#1)(foo)" says nothing. The keyword needs its comma right after it and a closed comment,
// though ';' comments count too. MSG text is kept as written. DEBUG and PRINT fill in parameters
// with six decimals, or with %d or %.Nf written before them. An undefined or out-of-range
// parameter shows as "######". In "##1", the first '#' stays text and "#1" is filled in.
TEST(NgcMessages, TheLastCommentSpeaksWithItsParametersFilledIn) {
  ngc::Parameters parameters;
  EXPECT_FALSE(parameters.Set(1, -1.23456));
  EXPECT_FALSE(parameters.Set("ab", 3));
  parameters.Provide(5420, 2);
  const struct {
    std::string_view line;
    std::string message;
  } cases[] = {
      // rs274's own results, but where noted.
      {"(MSG, Hello there )", "MSG \" Hello there \""},
      {"G0 X1 ( msg,a)", "MSG \"a\""},
      {"(Msg,c)", "MSG \"c\""},
      {"(MSG,#1)", "MSG \"#1\""},
      {"(msg ,b)", "none"},
      {"(msgx)", "none"},
      {"G0 X1", "none"},
      {"(debug,unclosed", "none"},
      {"(foo)(debug,#1)", "DEBUG \"-1.234560\""},
      {"(debug,#1)(foo)", "none"},
      {"G0 X1 ;debug,semi #1", "DEBUG \"semi -1.234560\""}, // as LinuxCNC's documentation says
      {"(debug,)", "DEBUG \"\""},
      {"(DEBUG,%d#1 %.0f#1 %.9f#1 #1 %f#1)", "DEBUG \"-1 -1 -1.234560000 -1.234560000 -1.2346\""},
      {"(DEBUG,%.10f#1 50%)", "DEBUG \"%.10f-1.234560 50%\""}, // a wrong format stays text
      {"(print, f #<x>)", "PRINT \" f ######\""},
      {"(DEBUG,#< A b > ##1 #[1] #01 #9999 #5420 #1234567)",
       "DEBUG \"3.000000 #-1.234560 #[1] -1.234560 ###### 2.000000 ######\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Shown(ngc::FindMessage(c.line, parameters)), c.message) << c.line;
  }
}

TEST(NgcPolar, RadiusAndAngleAreAboutTheOriginAndAddUpUnderG91) {
  const struct {
    ngc::PlanePoint from;
    std::optional<double> radius;
    std::optional<double> angle;
    bool incremental;
    ngc::PlanePoint to;
  } cases[] = {
      // rs274's results, one after the other from X3 Y4.
      {{3, 4}, std::nullopt, 90, false, {0, 5}},
      {{0, 5}, 2, std::nullopt, false, {0, 2}},
      {{0, 2}, 1, std::nullopt, true, {0, 3}},
      {{0, 3}, std::nullopt, 90, true, {-3, 0}},
      {{3, 4}, 1, 90, true, {-4.8, 3.6}},
      {{0, 0}, 1, 45, false, {std::numbers::sqrt2 / 2, std::numbers::sqrt2 / 2}},
      {{0, 0}, std::nullopt, 30, false, {0, 0}},
      {{5, 5}, 1, 90, false, {0, 1}},
  };
  for (const auto &c : cases) {
    // PolarTarget yields either the new point or a message. Both coordinates must match within
    // 1e-9.
    const auto to = ngc::PolarTarget(c.from, c.radius, c.angle, c.incremental);
    ASSERT_TRUE(std::holds_alternative<ngc::PlanePoint>(to)) << std::get<std::string>(to);
    EXPECT_NEAR(std::get<ngc::PlanePoint>(to).x, c.to.x, 1e-9);
    EXPECT_NEAR(std::get<ngc::PlanePoint>(to).y, c.to.y, 1e-9);
  }
  // At X0 Y0 the current angle is undefined. So an incremental move, or a radius without ^, is
  // refused there, while an absolute move that gives ^ is accepted.
  EXPECT_EQ(std::get<std::string>(ngc::PolarTarget({0, 0}, 1, 0, true)),
            "@ and ^ under G91 cannot start at X0 Y0: the angle there is undefined");
  EXPECT_EQ(std::get<std::string>(ngc::PolarTarget({0, 0}, 2, std::nullopt, false)),
            "@ at X0 Y0 needs ^: the angle there is undefined");
}

} // namespace
