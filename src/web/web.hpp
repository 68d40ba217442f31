#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

// Web access: address policy, page fetch and text, search, number check.

namespace pennowl::web {

// What `pennowl read-page ADDRESS` and `pennowl search QUERY` print: the text the companion
// would be given for that address or query (these reach the network).
std::expected<std::string, std::string> read_page_for_user(const std::string& address);
std::expected<std::string, std::string> search_for_user(const std::string& query);

// Validates the address, fetches it (public addresses only) and gives "Page: {address}\n{text}"
// for the model, or a short lower-case error clause.
std::expected<std::string, std::string> read_web_page(std::string_view address);

// Asks the search service and gives its numbered result text, or a short error clause.
std::expected<std::string, std::string> web_search(std::string_view query);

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

}  // namespace pennowl::web
