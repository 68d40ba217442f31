#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_time.hpp"
#include "web/body_text.hpp"

// The web search: one question to the search service's plain HTML results page, its organic
// results picked out of the markup, and a short numbered text for the model.

namespace pennowl::web {

struct SearchResult {
  std::string title;    // one line, at most 120 characters, never empty
  std::string snippet;  // one line, at most 220 characters, may be empty
  std::string address;  // the target, beginning with "http"
};

inline constexpr std::string_view k_search_host = "html.duckduckgo.com";
inline constexpr std::string_view k_search_domain = "duckduckgo.com";
inline constexpr size_t k_max_search_results = 6;
inline constexpr size_t k_max_query_chars = 200;
inline constexpr std::chrono::milliseconds k_search_retry_pause{1500};

// The query's words joined by single spaces.
std::string normalise_query(std::string_view query);

// UTF-8 bytes as the results page expects them: unreserved ASCII kept, space as '+', every other
// byte as %XX (upper-case hexadecimal).
std::string encode_query(std::string_view query);

// The organic results of one results page, at most six, advertisements skipped.
std::vector<SearchResult> parse_results_page(std::string_view body);

// "Web search results for "{query}" (via DuckDuckGo):" followed by the numbered results.
std::string format_results(std::string_view query, const std::vector<SearchResult>& results);

using PageFetcher = std::function<std::expected<FetchedPage, std::string>(const WebAddress&)>;

// The whole search over a given fetcher and clock (the pause between the two attempts goes
// through the clock). `web_search(query)` in web.hpp runs it over the real fetch.
std::expected<std::string, std::string> web_search(std::string_view query, const PageFetcher& fetch,
                                                   platform::Clock& clock);

}  // namespace pennowl::web
