#include "web/url.hpp"

namespace pennowl::web {

IpAddress IpAddress::v4(std::uint32_t value) {
  IpAddress address;
  address.family = Family::v4;
  for (int i = 0; i < 4; ++i) address.bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint16_t, 8>& pieces) {
  IpAddress address;
  address.family = Family::v6;
  for (int i = 0; i < 8; ++i) {
    address.bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xff);
  }
  return address;
}

std::uint32_t IpAddress::v4_value() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

std::array<std::uint16_t, 8> IpAddress::v6_pieces() const {
  std::array<std::uint16_t, 8> pieces{};
  for (int i = 0; i < 8; ++i) {
    pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return pieces;
}

std::string IpAddress::text() const {
  return {};
}

std::optional<IpAddress> parse_ip_address(std::string_view) {
  return std::nullopt;
}

bool Url::is_special() const {
  return false;
}
std::uint16_t Url::effective_port() const {
  return 0;
}
std::string Url::href() const {
  return {};
}
std::string Url::protocol() const {
  return {};
}
std::string Url::username() const {
  return {};
}
std::string Url::password() const {
  return {};
}
std::string Url::host() const {
  return {};
}
std::string Url::hostname() const {
  return {};
}
std::string Url::port() const {
  return {};
}
std::string Url::pathname() const {
  return {};
}
std::string Url::search() const {
  return {};
}
std::string Url::hash() const {
  return {};
}

std::optional<std::uint16_t> default_port(std::string_view) {
  return std::nullopt;
}

std::expected<Url, std::string> parse_url(std::string_view, const Url*) {
  // FIXME: parser in progress.
  return std::unexpected(std::string("failure"));
}

}  // namespace pennowl::web
