#pragma once

#include <string>
#include <string_view>

// Percent-encoding as the URL Standard defines it: the encode sets of a URL's parts, encoding
// a code point, and decoding "%XX" back to bytes.

namespace pennowl::web::detail {

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(char32_t c, EncodeSet set);

// Appends "%XX" for the byte (upper-case hexadecimal).
void append_percent_encoded(std::string& out, unsigned char byte);

// Appends the UTF-8 bytes of `c`, each byte in the set written as "%XX".
void percent_encode(std::string& out, char32_t c, EncodeSet set);

// Every "%XX" (two hexadecimal digits of either case) as its byte; any other '%' stays as it is.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace pennowl::web::detail
