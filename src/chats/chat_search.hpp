#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Finding a word in chat lines whatever its case, in any script: the query and the text are
// compared in their full Unicode case folding (so "STRASSE" finds "Straße", "ΣΟΦΊΑ" finds
// "σοφία"), and a match is shown in a short snippet of the line as written.

namespace pennowl::chats::detail {

struct Found {
  size_t start = 0;   // byte offset in the searched text
  size_t length = 0;  // bytes of the text that matched
};

struct Snippet {
  std::string before;
  std::string match;
  std::string after;
};

class FoldedQuery {
 public:
  // The query trimmed and folded.
  explicit FoldedQuery(std::string_view query);
  bool empty() const { return folded_.empty(); }

  // A quick test of a chat file as written (its JSON lines, or a single one) before it is read:
  // false only when no line's text in it can hold a match. Only the lines' texts are looked
  // at, so a word that names a member or a role ("text", "assistant") is no reason to read.
  bool may_match(std::string_view chat_file) const;

  // The first match in `text`, as the bytes of `text` that fold to the query.
  std::optional<Found> find_in(std::string_view text) const;

 private:
  std::string folded_;
  bool folded_is_ascii_ = true;
  // The query holds a character that JSON writes escaped: only reading the line can tell.
  bool needs_reading_ = false;
};

// Up to `before_chars` characters before the match and `after_chars` after it, each side cut
// after whole words where it can be with "…" marking the cut; line breaks become blanks.
Snippet snippet_around(std::string_view text, Found found, size_t before_chars = 40,
                       size_t after_chars = 80);

}  // namespace pennowl::chats::detail
