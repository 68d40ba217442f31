/*
 * Implements the URL Standard's percent-encoding. `in_encode_set` decides, by code point, whether
 * a character must be escaped for a given part of a URL. `percent_encode` writes a code point
 * either as itself or as its escaped UTF-8 bytes through `append_percent_encoded`.
 * `percent_decode` turns well-formed escapes back into raw bytes.
 */
#include "web/percent_encoding.hpp"

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace pennowl::web::detail {

using platform::hex_digit_value;

bool in_encode_set(char32_t c, EncodeSet set) {
  // Controls, DEL and every non-ASCII code point are in every set, so the cases below only choose
  // among printable ASCII.
  if (c < 0x20 || c > 0x7e)
    return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_encode_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_encode_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      // The range '[' to '^' covers '[', '\\', ']' and '^'.
      return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_percent_encoded(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(platform::upper_hex_digit(byte >> 4));
  out.push_back(platform::upper_hex_digit(byte));
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  platform::append_utf8(bytes, c);
  // Example: U+00E9 is the UTF-8 bytes C3 A9 and is written as "%C3%A9".
  for (unsigned char byte : bytes) append_percent_encoded(out, byte);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace pennowl::web::detail
