#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Web access as the rest of the program uses it: reading a page and searching the web (both
// reach the network, public sites only), the addresses the companion may open, and the check of
// a reply's numbers against what was read. Everything else in web/ is its own business.
//
// The reader and the search are in web.cpp, the address rules in addresses.cpp, the number
// check in numbers.cpp, the address of a server of the person's own in server_address.cpp.

namespace pennowl::web {

struct FetchOptions;

// Validates the address, fetches it (public addresses only) and gives "Page: {address}\n{text}"
// for the model, or a short lower-case error clause.
std::expected<std::string, std::string> read_web_page(std::string_view address);

// The same with the fetch options given (web/fetch_options.hpp): tests resolve names their own way.
std::expected<std::string, std::string> read_web_page(std::string_view address,
                                                      const FetchOptions& options);

// Asks the search service and gives its numbered result text, or a short error clause.
std::expected<std::string, std::string> web_search(std::string_view query);

// What `pennowl read-page ADDRESS` and `pennowl search QUERY` print: the text the companion
// would be given for that address or query (these reach the network).
std::expected<std::string, std::string> read_page_for_user(const std::string& address);
std::expected<std::string, std::string> search_for_user(const std::string& query);

// True when the address's host is one of a few fixed reference and news sites or below one.
bool is_trusted_site(std::string_view text);

// True when some entry of `allowed` names the same page as `text` (same host, path without
// trailing '/', query).
bool is_allowed_address(std::string_view text, const std::vector<std::string>& allowed);

// The web addresses written in a text: full http(s) addresses first, then bare site names
// (given an "https://" prefix) that are not already part of an address found.
std::vector<std::string> extract_web_addresses(std::string_view text);

// True when the reply states a number with a unit mark (°, º, ø, %, "degrees") or a currency sign
// ($, £, €) whose exact text occurs nowhere among the numbers of the web text.
bool has_ungrounded_numbers(std::string_view reply, std::string_view web_text);

// The address of a server the person runs for themselves (the model server), checked and
// written the one way the program uses it: "http(s)://host[:port][/path]", without a trailing
// '/'. It is never a web address the companion may open.
struct ServerAddress {
  std::string text;
  // http to a host that is neither this computer nor on a private network: what is sent
  // crosses the network unencrypted.
  bool unencrypted_over_network = false;
};

// http or https, a host, an optional port and path (for a server behind a proxy); no user name
// or password, no query or fragment, no control characters or white space (white space around
// the address is dropped). The error is a sentence for the person.
std::expected<ServerAddress, std::string> check_server_address(std::string_view text);

}  // namespace pennowl::web
