/*
 * Trims Unicode white space from a UTF-8 view without copying. trim_start decodes forward,
 * trim_end steps back to each last character's lead byte and decodes it, and trim applies both.
 */
#include "platform/white_space.hpp"

namespace pennowl::platform {

std::string_view trim_start(std::string_view text) {
  size_t position = 0;
  while (position < text.size()) {
    size_t next = position;
    std::optional<char32_t> c = next_code_point(text, next);
    if (!c || !is_white_space(*c))
      break;
    position = next;
  }
  return text.substr(position);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the first byte of the last character.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t next = start;
    std::optional<char32_t> c = next_code_point(text, next);
    // A decode that ends short of `end` means the tail is not one whole character (a stray
    // continuation byte, for example), so trimming stops there and keeps those bytes.
    if (!c || next != end || !is_white_space(*c))
      break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

}  // namespace pennowl::platform
