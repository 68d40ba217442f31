#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/url.hpp"

// Pieces of the URL parser shared between its source files.

namespace pennowl::web::detail {

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(char32_t c, EncodeSet set);

// Appends the UTF-8 bytes of `c`, each byte in the set written as "%XX".
void percent_encode(std::string& out, char32_t c, EncodeSet set);

// The host parser: gives the serialised host, or nothing on failure. `is_opaque` is true for
// URLs whose scheme is not special.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque);

// The IPv6 parser over the text between the brackets.
std::optional<IpAddress> parse_ipv6(std::u32string_view input);

}  // namespace pennowl::web::detail
