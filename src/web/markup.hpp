#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// The markup helpers of the page reader and the search, and the pieces they share with the page
// text: rewriting a text pass after pass without copying it when a pass changes nothing.

namespace pennowl::web {

// One line of plain text from a piece of markup: CDATA markers and tags removed, character
// references decoded, white space collapsed.
std::string clean_fragment(std::string_view markup);

// Every "<...>" removed, so inline tags join the words around them.
std::string strip_tags(std::string_view text);

// A fixed set of named references, decimal and lower-case-x hexadecimal references, and
// "&amp;" last.
std::string decode_entities(std::string_view text);

// At most `limit` characters plus a marker saying the page continues; otherwise the text
// trimmed.
std::string trim_to_chars(std::string_view text, size_t limit);

// Every run of Unicode white space replaced by one space, both ends trimmed.
std::string collapse_white_space(std::string_view text);

}  // namespace pennowl::web

namespace pennowl::web::detail {

// The first `c` in `text` at or after `from`, or npos. The next '<' or '>' in markup is most
// often a few bytes on, where a look at those bytes is quicker than a library search; a longer
// gap is left to the library's wide search.
inline size_t find_byte(std::string_view text, char c, size_t from) {
  constexpr size_t k_near = 16;
  size_t near_end = std::min(text.size(), from + k_near);
  for (size_t at = from; at < near_end; ++at) {
    if (text[at] == c)
      return at;
  }
  return near_end < text.size() ? text.find(c, near_end) : std::string_view::npos;
}

// Builds a changed copy of a text only once the first change is made, so a pass that finds
// nothing costs no copy.
class Rewriter {
 public:
  explicit Rewriter(std::string_view source) : source_(source) {}

  // Drops the source bytes [start, end) (calls come in increasing order) and gives the output to
  // append their replacement to.
  std::string& replace(size_t start, size_t end) {
    if (!changed_) {
      out_.reserve(source_.size());
      changed_ = true;
    }
    out_.append(source_.substr(copied_, start - copied_));
    copied_ = end;
    return out_;
  }

  // The rewritten text, or nothing when no change was made.
  std::optional<std::string> finish() {
    if (!changed_)
      return std::nullopt;
    out_.append(source_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view source_;
  std::string out_;
  size_t copied_ = 0;
  bool changed_ = false;
};

using Pass = std::optional<std::string> (*)(std::string_view);

inline std::string run_pass(std::string_view text, Pass pass) {
  std::optional<std::string> changed = pass(text);
  return changed ? std::move(*changed) : std::string(text);
}

// A text that is rewritten pass after pass, copied only by passes that change it.
class PassChain {
 public:
  explicit PassChain(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  void apply(std::optional<std::string> changed) {
    if (!changed)
      return;
    held_ = std::move(*changed);
    text_ = held_;
  }

 private:
  std::string held_;
  std::string_view text_;
};

// Every occurrence of `from` replaced by `to`, left to right without overlap.
std::optional<std::string> replace_literal(std::string_view text, std::string_view from,
                                           std::string_view to);

// The tag name at `position`: letters and digits, lower-cased as a case-insensitive pattern
// reads them (see `find_folded`), written into `buffer`; `position` moves past it. Empty when the
// name is longer than the buffer.
std::string_view read_tag_name(std::string_view text, size_t& position, std::span<char> buffer);

// The end of `lower` read at `start` as a case-insensitive pattern reads it (see `find_folded`),
// or nothing when the text there is something else.
std::optional<size_t> match_folded(std::string_view text, size_t start, std::string_view lower);

// The first occurrence of `lower` at or after `from` as a case-insensitive pattern finds it:
// ASCII letters of either case, and the long s and the Kelvin sign for 's' and 'k'. `lower` is
// in lower case and starts with a character that is not a letter. Gives its start and end.
std::optional<std::pair<size_t, size_t>> find_folded(std::string_view text, size_t from,
                                                     std::string_view lower);

// Every block tag (p, div, br, li, h1-h6, tr, section, article, header, footer, nav, ul, ol,
// table, blockquote, figure, main, aside; opening or closing, any letter case, with a word
// boundary after the name) replaced by a line break; nothing when there is none.
std::optional<std::string> break_block_tags(std::string_view text);

// Every "<...>" removed; nothing when there is none.
std::optional<std::string> strip_tags_pass(std::string_view text);

// The character references of `decode_entities`, decoded in place in the chain.
void decode_entities_in(PassChain& chain);

// Collapses white space as `collapse_white_space` does, stopping once the output holds more than
// `max_chars` characters.
std::string collapse_white_space_up_to(std::string_view text, size_t max_chars);

}  // namespace pennowl::web::detail
