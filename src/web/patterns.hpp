#pragma once

#include <re2/re2.h>

#include <string_view>

#include "platform/white_space.hpp"

// Shared pieces of the web subsystem's patterns. RE2's \s, \d and \b are ASCII only, so the
// Unicode classes are written out (white space as PENNOWL_WHITE_SPACE_CLASS); a word boundary
// after a tag name becomes "the next character is neither '>' nor a word character" where '>'
// may follow instead.
#define PENNOWL_NOT_WORD_NOR_GT "[^>\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}]"

namespace pennowl::web::detail {

inline RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  // Large pages with many distinct states otherwise make the DFA give up and fall back to the
  // slower NFA.
  options.set_max_mem(64 << 20);
  return options;
}

// A match or group as a string view.
inline std::string_view view(const re2::StringPiece& piece) {
  return {piece.data(), piece.size()};
}

}  // namespace pennowl::web::detail
