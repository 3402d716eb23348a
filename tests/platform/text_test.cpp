// text_test.cpp - strict reading of addresses and decimal integers, as operators write them, and
// the excerpts and lists that messages quote.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Both forms are accepted: hex digits with or without a 0x or 0X prefix, and any number of leading
// zeros as long as the value fits 16 bits. "0x10000" is one past the limit and fails, and so do a
// bare prefix, a space on either side, a sign and a non-hex digit. A bad character rejects the
// whole text, not just what follows it.
TEST(ParseAddress, TakesHexadecimalUpTo0xffffAndNothingElse) {
  const struct {
    const char *text;
    std::optional<std::uint16_t> address;
  } cases[] = {
      {"0x378", 0x378},
      {"378", 0x378},
      {"0XDF88", 0xdf88},
      {"ffff", 0xffff},
      {"0x0", 0},
      {"0x10000", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {" 378", std::nullopt},
      {"378 ", std::nullopt},
      {"-378", std::nullopt},
      {"0x37g", std::nullopt},
      {"lpt1", std::nullopt},
      {"00000000378", 0x378},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platform::ParseAddress(c.text), c.address) << '"' << c.text << '"';
  }
}

// Leading zeros and one plus sign pass. "9223372036854775808" is one more than the largest int64
// and must fail rather than wrap. "0x10" failing shows that no base prefix is read.
TEST(ParseDecimal, TakesSignedDecimalWithin64Bits) {
  const struct {
    const char *text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"10", 10},
      {"010", 10},
      {"+7", 7},
      {"-2147483648", -2147483648LL},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platform::ParseDecimal(c.text), c.value) << '"' << c.text << '"';
  }
}

// The limit counts characters, not bytes. 41 two-byte umlauts are cut at byte 80, which is 40
// characters, and then "..." is added. Exactly 40 characters come back with no ellipsis. The
// second argument sets the limit: "abcdef" at 3 gives "abc...".
TEST(Excerpt, CutsAfterFortyCharactersNeverInsideOne) {
  EXPECT_EQ(platform::Excerpt(std::string(40, 'k')), std::string(40, 'k'));
  EXPECT_EQ(platform::Excerpt(std::string(1 << 20, 'k')), std::string(40, 'k') + "...");
  std::string umlauts;
  for (int i = 0; i < 41; ++i) {
    umlauts += "\xC3\xA4"; // a-umlaut, two bytes
  }
  EXPECT_EQ(platform::Excerpt(umlauts), umlauts.substr(0, 80) + "...");
  EXPECT_EQ(platform::Excerpt("abcdef", 3), "abc...");
}

// Commas go between all but the last pair, and `last` goes before the final number. One number
// stands alone, and an empty list gives empty text.
TEST(ListText, ListsAsASentenceDoes) {
  const struct {
    std::vector<int> numbers;
    const char *last;
    std::string text;
  } cases[] = {
      {{0, 20, 60}, "or", "0, 20 or 60"},
      {{10, 12}, "and", "10 and 12"},
      {{15}, "or", "15"},
      {{}, "or", ""},
      {{-1, 2, 3, 4}, "and", "-1, 2, 3 and 4"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platform::ListText(c.numbers, c.last), c.text);
  }
}

// Only long quoted text is cut. In the fourth case the apostrophe between the two keys does not
// end the quote, so key'key is cut as one quote to 40 characters. Short quotes and messages
// without a quote pass unchanged.
TEST(WithShortQuotes, CutsWhatIsQuotedAndKeepsTheParsersOwnWords) {
  const std::string key(1000, 'k');
  const std::string cut = std::string(40, 'k') + "...";
  const struct {
    std::string message, shortened;
  } cases[] = {
      {"cannot redefine existing integer 'ramp_ms'", "cannot redefine existing integer 'ramp_ms'"},
      {"cannot redefine existing integer '" + key + "' as table",
       "cannot redefine existing integer '" + cut + "' as table"},
      {"expected value-terminator, saw '" + key, "expected value-terminator, saw '" + cut},
      {"last read: '" + key + "'" + key + "'; expected string",
       "last read: '" + cut + "'; expected string"},
      {"expected '\"', saw 'x'", "expected '\"', saw 'x'"},
      {"no quote at all", "no quote at all"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platform::WithShortQuotes(c.message), c.shortened);
  }
}

} // namespace
