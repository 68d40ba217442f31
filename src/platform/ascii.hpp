#pragma once

#include <string_view>

// Character tests and case folding for protocol text (URLs, HTTP headers, markup names), where
// only ASCII letters and digits have meaning. Every other character, also a byte of a multi-byte
// UTF-8 sequence, is neither a letter nor a digit and keeps its case.

namespace pennowl::platform {

constexpr bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9')
    return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return static_cast<int>(c - 'A' + 10);
  return -1;
}

constexpr bool is_ascii_hex_digit(char32_t c) {
  return hex_digit_value(c) >= 0;
}

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char32_t ascii_lower(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// The upper-case hexadecimal digit of a value from 0 to 15.
constexpr char upper_hex_digit(unsigned value) {
  return "0123456789ABCDEF"[value & 0x0F];
}

constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Without leading and trailing ASCII white space (space, tab, line feed, form feed, carriage
// return): for protocol text such as header values and encoding labels.
constexpr std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Equal when A-Z are taken as a-z.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  }
  return true;
}

}  // namespace pennowl::platform
