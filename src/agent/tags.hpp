#pragma once

#include <array>
#include <string>
#include <string_view>

#include <re2/re2.h>

// The tag language the model writes: the patterns, the cleaning of a model's text and the part
// of it the user may see.

namespace pennowl::agent {

// Every pattern of the tag language, compiled once.
struct TagPatterns {
  RE2 file_block;
  RE2 read;
  RE2 list;
  RE2 search;
  RE2 fetch;
  RE2 memory;
  RE2 hide_file_block;
  RE2 hide_unfinished_block;
  RE2 hide_tool_tag;
};

const TagPatterns& tag_patterns();

// Echoed prompt text at which a model's text is cut (when it writes no file).
inline constexpr std::array<std::string_view, 3> k_prompt_echo_markers = {
    "Current date and time:", "\n[System note", "\nPlease respond"};

// A rule line, at which a text that writes no file is cut too.
inline constexpr std::string_view k_rule_marker = "---";

// The opening of a file block, which keeps the text from being cut at echoed markers.
inline constexpr std::string_view k_write_marker = "[WRITE_FILE:";

// What follows the "[" of each tag, up to where the tag is known for what it is.
inline constexpr std::array<std::string_view, 9> k_tag_openings = {
    "WRITE_FILE:", "READ_FILE:",     "LIST_FILES:",  "SEARCH:", "FETCH_URL:",
    "END_FILE]",   "UPDATE_GROWTH:", "UPDATE_SOUL:", "THOUGHT:"};

// Cuts a model's text at echoed prompt markers, at a "---" line and after its last tag.
std::string clean_model_text(std::string_view text);

// The text with every tag removed, trimmed.
std::string visible_text(std::string_view text);

// What the user sees of a text that asks for a web lookup: the part before the first web tag,
// at most 100 characters, cut back to the end of a sentence.
std::string web_visible_text(std::string_view text);

// What the user sees of one cleaned model text: `web_visible_text` when it asks for a web lookup,
// else `visible_text`.
std::string shown_text(std::string_view cleaned);

// True when the text contains "[WRITE_FILE:".
bool has_write_marker(std::string_view text);

// True when the text contains "[SEARCH:" or "[FETCH_URL:".
bool has_web_marker(std::string_view text);

// True when the text contains a reading or web tag's opening ("[READ_FILE:", "[LIST_FILES:",
// "[SEARCH:" or "[FETCH_URL:").
bool has_tool_marker(std::string_view text);

}  // namespace pennowl::agent
