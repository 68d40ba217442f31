#pragma once

#include <expected>
#include <string>

// Web access: address policy, page fetch and text, search, number check.

namespace pennowl::web {

// What `pennowl read-page ADDRESS` and `pennowl search QUERY` print: the text the companion
// would be given for that address or query (these reach the network).
std::expected<std::string, std::string> read_page_for_user(const std::string& address);
std::expected<std::string, std::string> search_for_user(const std::string& query);

}  // namespace pennowl::web
