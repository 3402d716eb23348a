// ngc_test.cpp - LinuxCNC's dialect: parameter scopes, expressions and their errors, word values
// and parameter settings. Values marked "rs274" were checked against LinuxCNC's rs274.
#include "job/gcode.h"
#include "job/ngc_expression.h"
#include "job/ngc_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace ngc = job::ngc;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

double ValueOf(const ngc::ParameterValue &value) {
  // The streamed message is built only when the expectation fails, so std::get<std::string> runs
  // only when the value holds the error text. The NaN then also fails any EXPECT_EQ that compares
  // it, because NaN equals nothing.
  EXPECT_TRUE(std::holds_alternative<double>(value)) << std::get<std::string>(value);
  return std::holds_alternative<double>(value) ? std::get<double>(value) : kNotANumber;
}

// Set returns nothing on success and the message on failure, as the EXPECT_FALSE and EXPECT_EQ
// checks here show. Numbered parameters read 0 until set, while a name that was never set is an
// error.
TEST(NgcParameters, NamesIgnoreCaseAndBlanksAndMustBeSetFirst) {
  ngc::Parameters parameters;
  EXPECT_EQ(ValueOf(parameters.Get(5399)), 0) << "numbered parameters are 0 until set";
  EXPECT_EQ(std::get<std::string>(parameters.Get("feed")), "#<feed> is not defined");
  EXPECT_FALSE(parameters.Exists("feed"));
  // Blanks and case are dropped from names, so "P a R am" sets the same parameter that "param" and
  // "PARAM" read below.
  EXPECT_FALSE(parameters.Set("P a R am", 4));
  EXPECT_EQ(ValueOf(parameters.Get("param")), 4);
  EXPECT_TRUE(parameters.Exists("PARAM"));
  // #5399 is the last valid number, so #5400 is the first one out of range. Reading and setting
  // out-of-range numbers both report the same message, and #0 is out of range too.
  EXPECT_EQ(std::get<std::string>(parameters.Get(5400)),
            "#5400 does not exist: numbered parameters run from #1 to #5399");
  EXPECT_EQ(parameters.Set(0, 1), "#0 does not exist: numbered parameters run from #1 to #5399");
}

// Provide marks a value as read-only for Set, but a later Provide may still overwrite it.
TEST(NgcParameters, ProvidedValuesAreReadOnly) {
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

// Within a call, the arguments fill #1 upward. Numbers up to #30 that have no argument show the
// caller's value, but writes to them stay with the call. Names without a leading underscore are
// local to the call, while #31 and above and underscore names are shared.
TEST(NgcParameters, ACallHasItsOwnArgumentsAndLocalsAndSharesTheRest) {
  ngc::Parameters parameters;
  for (const int number : {1, 2, 3, 31}) {
    EXPECT_FALSE(parameters.Set(number, number * 10));
  }
  EXPECT_FALSE(parameters.Set("local", 1));
  EXPECT_FALSE(parameters.Set("_global", 2));

  // Two arguments, so only #1 and #2 are replaced inside the call.
  const double arguments[] = {-1, -2};
  parameters.EnterCall(arguments);
  EXPECT_EQ(parameters.CallDepth(), 1U);
  EXPECT_EQ(ValueOf(parameters.Get(1)), -1);
  EXPECT_EQ(ValueOf(parameters.Get(2)), -2);
  EXPECT_EQ(ValueOf(parameters.Get(3)), 30) << "past the arguments, the caller's value";
  EXPECT_FALSE(parameters.Exists("local")) << "the caller's locals are not seen";
  EXPECT_EQ(ValueOf(parameters.Get("_global")), 2);
  EXPECT_FALSE(parameters.Set(1, 100));
  // After LeaveCall, #3 reads 30 again: this 300 lives only in the call's scope even though #3 had
  // no argument.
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

// Persistent lists every kept number with its value, unset ones as 0. RestorePersistent checks the
// whole list before it sets anything.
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
  EXPECT_FALSE(restored.RestorePersistent(kept));
  EXPECT_EQ(ValueOf(restored.Get(5221)), 12.5);
  EXPECT_EQ(ValueOf(restored.Get(5000)), 0);

  // The valid #5222 comes before the bad #31. After both refusals #5222 still reads 0, which shows
  // that the refusal is all-or-nothing.
  const ngc::NumberedValue damaged[] = {{5222, 1}, {31, 2}};
  EXPECT_EQ(restored.RestorePersistent(damaged),
            "#31 is not a parameter that is kept between programs");
  const ngc::NumberedValue notANumber[] = {{5222, 1}, {5223, kNotANumber}};
  EXPECT_EQ(restored.RestorePersistent(notANumber), "#5223 is not a finite number");
  EXPECT_EQ(ValueOf(restored.Get(5222)), 0) << "a refused list sets nothing";
}

std::string Described(const ngc::LineError &error) {
  // Columns are 1-based: in "[1 / 0]" the '/' sits at index 3 and is reported as column 4.
  return std::to_string(error.column) + ": " + error.message;
}

// Parameters as the expression tables expect them.
ngc::Parameters Sample() {
  // The expression tables rely on these values. For example, "##2" reads #2 = 1 and then #1 = 3,
  // and "#[1+1]" reads #2 = 1.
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
  // ReadValue advances `at` past the characters it consumed. The check below turns any unread
  // trailing text into a failure, so success cases must be read whole.
  const ngc::ValueResult value = ngc::ReadValue(text, at, parameters);
  if (const auto *error = std::get_if<ngc::LineError>(&value)) {
    return Described(*error);
  }
  if (at != text.size()) {
    return "read only " + std::to_string(at) + " characters";
  }
  return std::get<double>(value);
}

// Trig functions work in degrees: ATAN[1]/[-1] is 135 and ACOS[0.5] is 60. ** runs left to right,
// so 2 ** 3 ** 2 is 8 ** 2 = 64. MOD takes the sign of the divisor: -7 = 3 * -3 + 2 gives 2, and 7
// = -3 * -2 + 1 gives 1.
TEST(NgcExpressions, FollowLinuxCncPrecedenceAndFunctions) {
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
  for (const auto &c : cases) {
    const auto value = Evaluated(c.text);
    // ASSERT stops the loop at the first case that yields an error. std::get<1> is evaluated only
    // then, when the variant holds the message.
    ASSERT_TRUE(std::holds_alternative<double>(value)) << c.text << ": " << std::get<1>(value);
    EXPECT_NEAR(std::get<double>(value), c.value, 1e-9) << c.text;
  }
}

TEST(NgcExpressions, ErrorsNameTheirColumn) {
  // One hundred opening brackets: the error lands at column 65, the first bracket beyond 64 levels
  // of nesting.
  const std::string tooDeep(100, '[');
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
    // Every case here must fail. A case that evaluates to a number stops the test before the
    // message is compared.
    ASSERT_TRUE(std::holds_alternative<std::string>(value)) << c.text;
    EXPECT_EQ(std::get<std::string>(value), c.error) << c.text;
  }
}

// The word at the start of `line` read: its value, or "COLUMN: message"; and what follows it.
std::string Word(std::string_view line) {
  const ngc::Parameters parameters = Sample();
  // The word's letter sits at index 0, so reading starts at index 1 just after it.
  std::size_t at = 1;
  const ngc::ValueResult value = ngc::ReadWordValue(line, at, 0, parameters);
  if (const auto *error = std::get_if<ngc::LineError>(&value)) {
    return Described(*error);
  }
  // find_first_not_of returns npos when only blanks or nothing remain. std::min clamps that to the
  // line's size, so substr yields an empty rest instead of throwing.
  const std::size_t rest = std::min(line.find_first_not_of(' ', at), line.size());
  return job::DecimalText(std::get<double>(value)) + " then \"" + std::string(line.substr(rest)) +
         '"';
}

// In "X#1+2" the word ends after #1 and "+2" is left unread. Plain numbers keep the limit below
// 1000000000, and a bracketed value that reaches it is refused with its value shown.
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
  // Every setting on the line is read against the unchanged parameters first, and only then
  // applied together. A read error returns before Apply, so nothing on that line takes effect.
  std::vector<ngc::Assignment> assignments;
  for (std::size_t at = 0; at < line.size();) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    // ReadAssignment must advance `at` on success. The loop only moves forward through it or by
    // skipping blanks.
    ngc::AssignmentResult read = ngc::ReadAssignment(line, at, parameters);
    if (const auto *error = std::get_if<ngc::LineError>(&read)) {
      return Described(*error);
    }
    assignments.push_back(std::get<ngc::Assignment>(std::move(read)));
  }
  // Apply reports at most one error. The refused cases below show its column pointing at the
  // setting it refuses, for example column 8 for "#5420".
  const std::optional<ngc::LineError> error = ngc::Apply(assignments, parameters);
  return error ? Described(*error) : "";
}

TEST(NgcAssignments, TakeEffectAfterTheWholeLineIsRead) {
  ngc::Parameters parameters;
  // #2 takes the value #1 had before the line, which is 0. #3 is set twice, and the later 6
  // replaces 15.
  ASSERT_EQ(Assigned("#1 = 5 #2 = #1 #3=15 #3=6", parameters), "");
  EXPECT_EQ(ValueOf(parameters.Get(1)), 5);
  EXPECT_EQ(ValueOf(parameters.Get(2)), 0) << "#1 was still 0 when the line was read";
  EXPECT_EQ(ValueOf(parameters.Get(3)), 6) << "the last setting wins";

  // #1 is 5 from the previous line, so ##1 sets #5 to 7 and #<Width> becomes 5 + 2 = 7. The blanks
  // inside "# < _ Tool >" are dropped, giving "_tool".
  ASSERT_EQ(Assigned("##1 = 7 #<Width> = [#1 + 2] # < _ Tool > = -1", parameters), "");
  EXPECT_EQ(ValueOf(parameters.Get(5)), 7) << "##1 sets the parameter #1 names";
  EXPECT_EQ(ValueOf(parameters.Get("width")), 7);
  EXPECT_EQ(ValueOf(parameters.Get("_tool")), -1);

  // The provided #5420 becomes read-only, so the third refused line fails on it, after its #2
  // setting was read.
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
    // `parameters` is shared across these lines, and each refused line leaves the values set above
    // unchanged.
    EXPECT_EQ(Assigned(c.line, parameters), c.error) << c.line;
  }
}

} // namespace
