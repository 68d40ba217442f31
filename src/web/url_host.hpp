#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The host of a URL: the URL Standard's host parser, and the IP address type it reads, which the
// address policy and the resolver share.

namespace pennowl::web {

// An IPv4 or IPv6 address. IPv4 uses the first four bytes of `bytes`.
struct IpAddress {
  enum class Family { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint32_t value);
  static IpAddress v6(const std::array<std::uint16_t, 8>& pieces);

  std::uint32_t v4_value() const;                  // only for Family::v4
  std::array<std::uint16_t, 8> v6_pieces() const;  // only for Family::v6

  // Dotted quad for IPv4; the compressed WHATWG form (no brackets) for IPv6.
  std::string text() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Reads a plain address literal: an IPv4 dotted quad of four decimal numbers, or an IPv6 address
// (with compression and an embedded IPv4 tail). Nothing else, not even brackets.
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace pennowl::web

namespace pennowl::web::detail {

// The host parser (https://url.spec.whatwg.org/#host-parsing): gives the serialised host, or
// nothing on failure. `is_opaque` is true for URLs whose scheme is not special.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque);

// The IPv6 parser (https://url.spec.whatwg.org/#concept-ipv6-parser) over the text between the
// brackets.
std::optional<IpAddress> parse_ipv6(std::u32string_view input);

}  // namespace pennowl::web::detail
