/*
 * Connects the address check, the fetcher and the page-to-text step behind the public entry
 * points, returning the first error clause unchanged.
 */
#include "web/web.hpp"

#include "platform/local_time.hpp"
#include "web/fetch.hpp"
#include "web/page_text.hpp"
#include "web/policy.hpp"
#include "web/search.hpp"

// The page reader and the web search over the real network: the address checked, the page
// fetched, its text made.

namespace pennowl::web {

std::expected<std::string, std::string> read_web_page(std::string_view address,
                                                      const FetchOptions& options) {
  auto valid = validate_web_address(address);
  if (!valid)
    return std::unexpected(valid.error());
  // Only an address that passed validate_web_address is fetched, and the text of the fetched page
  // becomes the result.
  auto page = fetch_page(*valid, options);
  if (!page)
    return std::unexpected(page.error());
  return text_of_page(*page);
}

std::expected<std::string, std::string> read_web_page(std::string_view address) {
  return read_web_page(address, default_fetch_options());
}

// The search takes its fetcher and clock as arguments; here they are the one-argument network
// fetch and the system clock.
std::expected<std::string, std::string> web_search(std::string_view query) {
  return web_search(
      query, [](const WebAddress& address) { return fetch_page(address); },
      platform::system_clock());
}

// The user commands take exactly the same paths as the companion, so what they print is what it
// would be given.
std::expected<std::string, std::string> read_page_for_user(const std::string& address) {
  return read_web_page(address);
}

std::expected<std::string, std::string> search_for_user(const std::string& query) {
  return web_search(query);
}

}  // namespace pennowl::web
