// text.h - the character classes and number reading that the C library would give: white space
// as isspace sees it, hexadecimal digits, and an I/O address written by an operator; and the
// excerpts of a file's text that messages quote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// A number as a person or a file would write it: a whole one of up to 15 digits in full (100000,
// not 1e+05), any other in its shortest form.
std::string NumberText(double value);

// Blank, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsCSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of a hexadecimal digit, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Whole numbers as a message lists them, the word `last` before the last: "0, 20 or 60" (last
// "or"), "10 and 12" (last "and").
std::string ListText(std::span<const int> numbers, std::string_view last);

// A decimal integer, strictly: an optional + or -, then digits to the end of the text, within 64
// bits (010 is 10; 0x10, 1.5 and " 1" are no decimal integers). Empty for anything else.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// An I/O address as an operator writes it, strictly: an optional 0x or 0X, then hexadecimal
// digits to the end of the text, at most 0xffff. Empty for anything else.
std::optional<std::uint16_t> ParseAddress(std::string_view text);

// At most the first `limit` characters of `text` (a UTF-8 sequence counts as one), with "..."
// added when that leaves something out: a message quotes a file's value, never a whole megabyte.
std::string Excerpt(std::string_view text, std::size_t limit = 40);

// A parser's message with what it quotes in '...' cut to an excerpt. Its words before the first
// quote and after the last are its own; between them may be the input, quotes and all.
std::string WithShortQuotes(std::string_view message);

} // namespace platform
