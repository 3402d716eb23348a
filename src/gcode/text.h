// text.h - the characters of a G-code line as the ngc readers take them: blanks, digits and
// letters of either case.
#pragma once

namespace gcode::ngc {

constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool IsLetter(char c) {
  return Upper(c) >= 'A' && Upper(c) <= 'Z';
}

} // namespace gcode::ngc
