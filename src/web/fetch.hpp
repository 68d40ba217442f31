#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "web/body_text.hpp"
#include "web/fetch_options.hpp"
#include "web/policy.hpp"

// One page fetch over HTTP(S) under fixed limits, with redirects followed by hand so that every
// hop passes the address policy again, and every host name resolved by a `Resolver` (never by
// the HTTP client itself).

namespace pennowl::web {

inline constexpr int k_max_redirects = 4;
inline constexpr std::string_view k_accept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,*/*;q=0.5";

// The page at the address: its redirects followed (at most `k_max_redirects`, each target
// validated again), its body read up to `k_body_limit` bytes and decoded. Fails with a short
// lower-case clause ("could not reach the site (...)", "the site answered with error 404", ...).
std::expected<FetchedPage, std::string> fetch_page(const WebAddress& address,
                                                   const FetchOptions& options);
// The same with `default_fetch_options()`.
std::expected<FetchedPage, std::string> fetch_page(const WebAddress& address);

}  // namespace pennowl::web
