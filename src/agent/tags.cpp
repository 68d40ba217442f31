/*
 * Cleans and filters the text the model writes in its tag language. clean_model_text drops echoed
 * prompt text and rule lines unless the text writes a file, then drops whatever follows the end of
 * the last tag. visible_text and web_visible_text remove tags for display; web_visible_text keeps
 * only a short leading sentence before a web lookup. The compiled patterns are built once, on
 * first use, and shared by every caller, including the scan for the end of the last tag.
 */
#include "agent/tags.hpp"

#include <algorithm>
#include <array>

#include "platform/utf8.hpp"
#include "platform/white_space.hpp"

namespace pennowl::agent {

namespace {

constexpr std::string_view k_end_marker = "[END_FILE]";
constexpr std::string_view k_search_marker = "[SEARCH:";
constexpr std::string_view k_fetch_marker = "[FETCH_URL:";
constexpr std::array<std::string_view, 4> k_tool_markers = {
    "[READ_FILE:", "[LIST_FILES:", k_search_marker, k_fetch_marker};
// Counted in UTF-8 characters, not bytes.
constexpr size_t k_web_visible_limit = 100;

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// Cuts at the first marker found at a position greater than 0.
void cut_at(std::string_view& text, std::string_view marker) {
  size_t position = text.find(marker);
  if (position != std::string_view::npos && position > 0)
    text = text.substr(0, position);
}

// Gives the offset just past the last complete tag, or 0 when there is none. It takes the furthest
// of: the end of any memory tag, the last [END_FILE], and, for each reading or web marker, the
// first "]" after its last occurrence.
size_t end_of_last_tag(std::string_view text) {
  size_t end = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t start = 0;
  while (start <= text.size() &&
         tag_patterns().memory.Match(input, start, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t match_end = static_cast<size_t>(match.data() - text.data()) + match.size();
    end = std::max(end, match_end);
    // Steps one past an empty match so that the loop always moves forward.
    start = match.empty() ? match_end + 1 : match_end;
  }
  if (size_t position = text.rfind(k_end_marker); position != std::string_view::npos) {
    end = std::max(end, position + k_end_marker.size());
  }
  for (std::string_view marker : k_tool_markers) {
    size_t position = text.rfind(marker);
    if (position == std::string_view::npos)
      continue;
    // Only the last occurrence of each marker is looked at, and an unclosed one adds nothing.
    size_t close = text.find(']', position + marker.size());
    if (close != std::string_view::npos)
      end = std::max(end, close + 1);
  }
  return end;
}

}  // namespace

const TagPatterns& tag_patterns() {
  // The patterns are built in the order of TagPatterns' fields, and the function-local static
  // builds them once. file_block captures the trimmed-off name and the body up to the first
  // [END_FILE]; (?s) lets the body span lines. The hide_ patterns match the same shapes without
  // captures. hide_unfinished_block removes a WRITE_FILE opening together with everything after
  // it.
  static const TagPatterns patterns{
      RE2("(?s)\\[WRITE_FILE:" PENNOWL_WHITE_SPACE_CLASS "*([^\\]]+)\\]" PENNOWL_WHITE_SPACE_CLASS
          "*\\n(.*?)\\[END_FILE\\]"),
      RE2("\\[READ_FILE:" PENNOWL_WHITE_SPACE_CLASS "*([^\\]]+)\\]"),
      RE2("\\[LIST_FILES:" PENNOWL_WHITE_SPACE_CLASS "*([^\\]]*)\\]"),
      RE2("\\[SEARCH:" PENNOWL_WHITE_SPACE_CLASS "*([^\\]]+)\\]"),
      RE2("\\[FETCH_URL:" PENNOWL_WHITE_SPACE_CLASS "*([^\\]]+)\\]"),
      RE2("\\[(UPDATE_GROWTH|UPDATE_SOUL|THOUGHT):" PENNOWL_WHITE_SPACE_CLASS "*([^\\]]+)\\]"),
      RE2("(?s)\\[WRITE_FILE:" PENNOWL_WHITE_SPACE_CLASS "*[^\\]]+\\]" PENNOWL_WHITE_SPACE_CLASS
          "*\\n.*?\\[END_FILE\\]"),
      RE2("(?s)\\[WRITE_FILE:[^\\]]*\\].*$"),
      RE2("\\[(READ_FILE|LIST_FILES|SEARCH|FETCH_URL):[^\\]]*\\]"),
  };
  return patterns;
}

std::string clean_model_text(std::string_view text) {
  // A text that writes a file is never cut at echo or rule markers, so a file body that holds such
  // text, for example a "---" line, is kept.
  if (!has_write_marker(text)) {
    for (std::string_view marker : k_prompt_echo_markers) cut_at(text, marker);
  }
  if (!has_write_marker(text))
    cut_at(text, k_rule_marker);
  size_t end = end_of_last_tag(text);
  // When no tag is found, the text is kept whole.
  if (end > 0)
    text = text.substr(0, end);
  return std::string(text);
}

std::string visible_text(std::string_view text) {
  const TagPatterns& patterns = tag_patterns();
  std::string visible(text);
  // Complete file blocks are removed before the unfinished-block pattern runs, so that pattern
  // only swallows a block that lacks [END_FILE], together with the text after it.
  for (const RE2* pattern : {&patterns.hide_file_block, &patterns.hide_unfinished_block,
                             &patterns.hide_tool_tag, &patterns.memory}) {
    RE2::GlobalReplace(&visible, *pattern, "");
  }
  return std::string(platform::trim(visible));
}

std::string shown_text(std::string_view cleaned) {
  return has_web_marker(cleaned) ? web_visible_text(cleaned) : visible_text(cleaned);
}

bool has_write_marker(std::string_view text) {
  return contains(text, k_write_marker);
}

bool has_web_marker(std::string_view text) {
  return contains(text, k_search_marker) || contains(text, k_fetch_marker);
}

bool has_tool_marker(std::string_view text) {
  return std::ranges::any_of(k_tool_markers,
                             [&](std::string_view marker) { return contains(text, marker); });
}

std::string web_visible_text(std::string_view text) {
  // npos is the largest size_t, so min picks whichever web marker comes first. When neither is
  // present, the min with size() below keeps the whole text.
  size_t first = std::min(text.find(k_search_marker), text.find(k_fetch_marker));
  std::string visible = visible_text(text.substr(0, std::min(first, text.size())));
  // For example, a 250-character text keeps its first 100 characters and is cut after the last
  // ".", "!" or "?" within them.
  if (platform::count_chars(visible) <= k_web_visible_limit)
    return visible;
  std::string_view head = platform::first_chars(visible, k_web_visible_limit);
  size_t mark = head.find_last_of(".!?");
  // When the first 100 characters hold no sentence end, or one only at the very start, nothing is
  // shown.
  if (mark == std::string_view::npos || mark == 0)
    return "";
  return std::string(head.substr(0, mark + 1));
}

}  // namespace pennowl::agent
