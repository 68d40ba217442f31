#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "web/policy.hpp"

// What a fetched answer says about itself: its media type, and the text of its body's bytes.
// Shared by the fetch and by `pennowl diag page_text`, which reads an answer given to it.

namespace pennowl::web {

// The answer that gave the page: where it came from after redirects, its media type (lower
// case, parameters dropped) and its body as UTF-8 text.
struct FetchedPage {
  WebAddress final_address;
  std::string media_type;
  std::string body;
};

// Bytes of a body read at most; the rest is never fetched.
inline constexpr size_t k_body_limit = 800'000;

// The media type of a Content-Type header value ("text/plain" when there is none).
std::string media_type_of(std::optional<std::string_view> content_type);

// Text-like media types: "text/..." or anything with "xml" or "json" in it, or none at all.
bool is_text_media_type(std::string_view media_type);

// The first `k_body_limit` bytes as UTF-8: windows-1252 when the Content-Type charset, the XML
// declaration or an HTML meta tag declares ISO-8859-1, latin1 or windows-1252 (as browsers
// read it, ASCII labels included); otherwise UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

// The page made of one final answer (no redirect, no error status): the media type check and the
// decoded body.
std::expected<FetchedPage, std::string> page_from_answer(
    const WebAddress& address, std::optional<std::string_view> content_type, std::string_view body);

}  // namespace pennowl::web
