#include "chats/chat_search.hpp"

#include <vector>

#include "chats/chat_format.hpp"
#include "platform/ascii.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"

namespace pennowl::chats::detail {

namespace {

constexpr std::string_view k_ellipsis = "…";

// The ASCII lower case of ASCII text, into a buffer kept by the thread: most lines are ASCII,
// and for them this is the whole folding.
std::string_view ascii_lowered(std::string_view text) {
  thread_local std::string buffer;
  buffer.assign(text);
  for (char& c : buffer) c = platform::ascii_lower(c);
  return buffer;
}

// The folding of `text` with, for each folded byte, where the character it came from begins
// and ends in `text`.
struct FoldedText {
  std::string folded;
  std::vector<size_t> from_start;
  std::vector<size_t> from_end;
};

FoldedText fold_with_origins(std::string_view text) {
  FoldedText out;
  size_t position = 0;
  while (position < text.size()) {
    size_t start = position;
    auto code_point = platform::next_code_point(text, position);
    size_t before = out.folded.size();
    if (code_point)
      platform::append_case_folded(out.folded, *code_point);
    else
      out.folded.append(text.substr(start, position - start));
    for (size_t i = before; i < out.folded.size(); ++i) {
      out.from_start.push_back(start);
      out.from_end.push_back(position);
    }
  }
  return out;
}

// Line breaks, tabs and other controls as blanks: a snippet is shown on one line.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20)
      c = ' ';
  }
  return out;
}

}  // namespace

FoldedQuery::FoldedQuery(std::string_view query)
    : folded_(platform::case_fold(platform::trim(query))) {
  folded_is_ascii_ = platform::is_ascii(folded_);
  for (char c : folded_) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      needs_reading_ = true;
  }
}

bool FoldedQuery::may_match(std::string_view chat_file) const {
  if (needs_reading_)
    return true;
  // The texts as written, one a line: a text holds no line break as JSON writes it, and a
  // query with one needs reading anyway, so no match can span two texts.
  thread_local std::string texts;
  texts.clear();
  for (bool first = true; !chat_file.empty(); first = false) {
    size_t end = chat_file.find('\n');
    std::string_view line = chat_file.substr(0, end);
    chat_file.remove_prefix(end == std::string_view::npos ? chat_file.size() : end + 1);
    if (line.empty())
      continue;
    if (auto text = written_text_of_line(line)) {
      texts.append(*text);
      texts.push_back('\n');
    } else if (!first || !parse_header(line)) {
      return true;  // a line of another form: only reading it can tell
    }
  }
  // An escape such as \u00e9 or \/ hides what the text holds (our own files never write them).
  if (texts.find("\\u") != std::string::npos || texts.find("\\/") != std::string::npos)
    return true;
  if (platform::is_ascii(texts)) {
    // ASCII folds to ASCII: a query that folds to anything else cannot be in this text.
    return folded_is_ascii_ && ascii_lowered(texts).find(folded_) != std::string_view::npos;
  }
  thread_local std::string folded_text;
  platform::case_fold_into(texts, folded_text);
  return folded_text.find(folded_) != std::string::npos;
}

std::optional<Found> FoldedQuery::find_in(std::string_view text) const {
  if (folded_.empty())
    return std::nullopt;
  if (platform::is_ascii(text)) {
    size_t at = ascii_lowered(text).find(folded_);
    if (at == std::string_view::npos)
      return std::nullopt;
    return Found{at, folded_.size()};
  }
  FoldedText folded = fold_with_origins(text);
  size_t at = folded.folded.find(folded_);
  if (at == std::string::npos)
    return std::nullopt;
  size_t start = folded.from_start[at];
  size_t end = folded.from_end[at + folded_.size() - 1];
  return Found{start, end - start};
}

Snippet snippet_around(std::string_view text, Found found, size_t before_chars,
                       size_t after_chars) {
  std::string_view before = text.substr(0, found.start);
  std::string_view after = text.substr(found.start + found.length);
  Snippet snippet;
  size_t before_count = platform::count_chars(before);
  if (before_count > before_chars) {
    before.remove_prefix(platform::byte_offset_of_char(before, before_count - before_chars));
    // Begin at a whole word where the cut fell inside one.
    size_t blank = before.find(' ');
    if (blank != std::string_view::npos && blank + 1 < before.size())
      before.remove_prefix(blank + 1);
    snippet.before = std::string(k_ellipsis);
  }
  snippet.before += one_line(before);
  snippet.match = one_line(text.substr(found.start, found.length));
  if (platform::count_chars(after) > after_chars) {
    after = platform::first_chars(after, after_chars);
    size_t blank = after.rfind(' ');
    if (blank != std::string_view::npos && blank > 0)
      after = after.substr(0, blank);
    snippet.after = one_line(after) + std::string(k_ellipsis);
  } else {
    snippet.after = one_line(after);
  }
  return snippet;
}

}  // namespace pennowl::chats::detail
