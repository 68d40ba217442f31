#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON as the whole program writes and reads it: the one value type, the one encoder for what
// goes out, and the one reader for what comes in from outside.

namespace pennowl {

// Objects keep their keys in insertion order: results and event payloads list their keys in a
// fixed order.
using Json = nlohmann::ordered_json;

// The one encoder for everything sent to the page or printed: compact, UTF-8, invalid bytes
// replaced rather than thrown on.
std::string encode_json(const Json& value);

// How many arrays and objects a JSON text from outside may nest. Copying, comparing and
// encoding a value recurse once per level, so a deeper value could exhaust a thread's stack;
// the page never sends more than a handful of levels.
inline constexpr int k_max_json_depth = 512;

// Reads a JSON text that comes from outside the program: a page message, a request body, a
// command-line argument, a line of input, a saved file. Lone UTF-16 surrogate escapes such as
// \ud800 (a JavaScript string may hold them) read as U+FFFD. The error is "not valid JSON" or
// "nested deeper than 512 levels", worded to follow "the {what} is ".
std::expected<Json, std::string> parse_json(std::string_view text);

// The member `key` of a JSON object text when it is a number, a text, a flag or null, read
// without building anything below the top level: so a message refused for its depth can still
// be answered by its id. Nothing when the text is no JSON object or lacks such a member.
std::optional<Json> top_level_member(std::string_view text, std::string_view key);

}  // namespace pennowl
