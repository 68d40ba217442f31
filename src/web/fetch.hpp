#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/policy.hpp"

// One page fetch over HTTP(S) under fixed limits, with redirects followed by hand so that every
// hop passes the address policy again, and every host name resolved by a `Resolver` (never by
// the HTTP client itself).

namespace pennowl::web {

// The answer that gave the page: where it came from after redirects, its media type (lower
// case, parameters dropped) and its body as UTF-8 text.
struct FetchedPage {
  WebAddress final_address;
  std::string media_type;
  std::string body;
};

inline constexpr size_t k_body_limit = 800'000;
inline constexpr int k_max_redirects = 4;
inline constexpr std::string_view k_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Pennowl/1.0";
inline constexpr std::string_view k_accept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,*/*;q=0.5";

struct FetchOptions {
  // Every host name of every hop is resolved here; production uses `PublicOnlyResolver`.
  std::shared_ptr<const Resolver> resolver;
  // Tests only: a certificate authority file trusted instead of the system's store. Production
  // never sets it, so certificates are always checked against the system's roots.
  std::optional<std::string> test_certificate_authority;
};

// The options of every real fetch: the public-only resolver over the system's look-up.
FetchOptions default_fetch_options();

std::expected<FetchedPage, std::string> fetch_page(const WebAddress& address,
                                                   const FetchOptions& options);
std::expected<FetchedPage, std::string> fetch_page(const WebAddress& address);

// The media type of a Content-Type header value ("text/plain" when there is none).
std::string media_type_of(std::optional<std::string_view> content_type);

// Text-like media types: "text/..." or anything with "xml" or "json" in it, or none at all.
bool is_text_media_type(std::string_view media_type);

// The first `k_body_limit` bytes as UTF-8: windows-1252 when the Content-Type charset, the XML
// declaration or an HTML meta tag declares ISO-8859-1, latin1 or windows-1252 (as browsers
// read it, ASCII labels included); otherwise UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

// The page made of one final answer (no redirect, no error status): the media type check and the
// decoded body. Shared by the fetch and by `pennowl diag page_text`.
std::expected<FetchedPage, std::string> page_from_answer(
    const WebAddress& address, std::optional<std::string_view> content_type, std::string_view body);

// `read_web_page` with the fetch options given.
std::expected<std::string, std::string> read_web_page(std::string_view address,
                                                      const FetchOptions& options);

}  // namespace pennowl::web
