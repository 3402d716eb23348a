// text.cpp - the strict reading of an I/O address, and excerpts of untrusted text.
#include "text.h"

#include <charconv>
#include <cmath>

namespace platform {

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  // from_chars takes a minus but no plus.
  if (!text.empty() && text.front() == '+') {
    // A plus is dropped so that from_chars can read the digits; a minus right after it ("+-5") is
    // refused, since from_chars would otherwise take it as a sign.
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The empty check catches "" and a lone "+"; rest must reach the end, so "12a" fails, and a
  // value beyond 64 bits fails as out of range.
  if (text.empty() || error != std::errc() || rest != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint16_t> ParseAddress(std::string_view text) {
  // Only stripped when digits follow, so "0x" alone keeps its x and fails as no hexadecimal digit.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16U + static_cast<std::uint32_t>(digit);
    // Checked after every digit, so the value stays far inside 32 bits however long the text is:
    // "10000" fails at the fifth digit, while "000ffff" passes.
    if (value > 0xFFFFU) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

std::string Excerpt(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool startsCharacter = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    // A byte of the form 10xxxxxx continues a UTF-8 sequence. With limit 2, "abc" reaches its
    // third start at index 2 and gives "ab..."; "ab" is returned whole.
    if (startsCharacter && characters++ == limit) {
      return std::string(text.substr(0, at)) + "...";
    }
  }
  return std::string(text);
}

std::string WithShortQuotes(std::string_view message) {
  const std::size_t first = message.find('\'');
  if (first == std::string_view::npos) {
    return std::string(message);
  }
  // Quoted input may hold quotes itself: all from the first quote to the last is taken as one.
  const std::size_t last = message.rfind('\'');
  // With one quote only, the excerpt runs to the message's end and nothing follows it.
  const std::size_t end = last == first ? message.size() : last;
  return std::string(message.substr(0, first + 1)) +
         Excerpt(message.substr(first + 1, end - first - 1)) + std::string(message.substr(end));
}

std::string ListText(std::span<const int> numbers, std::string_view last) {
  std::string text;
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    if (index > 0) {
      text += index + 1 < numbers.size() ? ", " : " " + std::string(last) + " ";
    }
    text += std::to_string(numbers[index]);
  }
  return text;
}

std::string NumberText(double value) {
  char text[32];
  // Below 1e15 a whole value prints in fixed form without exponent or fraction; anything else
  // takes the shortest form.
  const bool whole = std::abs(value) < 1e15 && value == std::trunc(value);
  const auto end =
      whole ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr
            : std::to_chars(text, text + sizeof text, value).ptr;
  return {text, end};
}

} // namespace platform
