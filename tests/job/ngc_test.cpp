// ngc_test.cpp - LinuxCNC's dialect: parameter scopes, provided values and the parameters a
// controller keeps between programs.
#include "job/ngc_parameters.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace ngc = job::ngc;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

double ValueOf(const ngc::ParameterValue &value) {
  EXPECT_TRUE(std::holds_alternative<double>(value)) << std::get<std::string>(value);
  return std::holds_alternative<double>(value) ? std::get<double>(value) : kNotANumber;
}

TEST(NgcParameters, NamesIgnoreCaseAndBlanksAndMustBeSetFirst) {
  ngc::Parameters parameters;
  EXPECT_EQ(ValueOf(parameters.Get(5399)), 0) << "numbered parameters are 0 until set";
  EXPECT_EQ(std::get<std::string>(parameters.Get("feed")), "#<feed> is not defined");
  EXPECT_FALSE(parameters.Exists("feed"));
  EXPECT_FALSE(parameters.Set("P a R am", 4));
  EXPECT_EQ(ValueOf(parameters.Get("param")), 4);
  EXPECT_TRUE(parameters.Exists("PARAM"));
  EXPECT_EQ(std::get<std::string>(parameters.Get(5400)),
            "#5400 does not exist: numbered parameters run from #1 to #5399");
  EXPECT_EQ(parameters.Set(0, 1), "#0 does not exist: numbered parameters run from #1 to #5399");
}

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

TEST(NgcParameters, ACallHasItsOwnArgumentsAndLocalsAndSharesTheRest) {
  ngc::Parameters parameters;
  for (const int number : {1, 2, 3, 31}) {
    EXPECT_FALSE(parameters.Set(number, number * 10));
  }
  EXPECT_FALSE(parameters.Set("local", 1));
  EXPECT_FALSE(parameters.Set("_global", 2));

  const double arguments[] = {-1, -2};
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

  const ngc::NumberedValue damaged[] = {{5222, 1}, {31, 2}};
  EXPECT_EQ(restored.RestorePersistent(damaged),
            "#31 is not a parameter that is kept between programs");
  const ngc::NumberedValue notANumber[] = {{5222, 1}, {5223, kNotANumber}};
  EXPECT_EQ(restored.RestorePersistent(notANumber), "#5223 is not a finite number");
  EXPECT_EQ(ValueOf(restored.Get(5222)), 0) << "a refused list sets nothing";
}

} // namespace
