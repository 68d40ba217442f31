/*
 * Turns host names into connectable addresses that are public. `OsLookup` converts the platform's
 * endpoints into `SocketAddress` values without repeats. `PublicOnlyResolver` resolves an address
 * literal to itself or otherwise asks its look-up, then keeps only the addresses `is_public_ip`
 * accepts.
 */
#include <algorithm>
#include <cstring>

#include "platform/sockets.hpp"
#include "web/policy.hpp"

namespace pennowl::web {

namespace {

SocketAddress socket_address_of(const platform::IpEndpoint& endpoint) {
  IpAddress ip;
  // Any family other than v4 is copied as a 16-byte IPv6 address.
  if (endpoint.family == platform::IpEndpoint::Family::v4) {
    ip.family = IpAddress::Family::v4;
    std::memcpy(ip.bytes.data(), endpoint.bytes.data(), 4);
  } else {
    ip.family = IpAddress::Family::v6;
    std::memcpy(ip.bytes.data(), endpoint.bytes.data(), 16);
  }
  return SocketAddress{ip, endpoint.port};
}

}  // namespace

std::expected<std::vector<SocketAddress>, std::string> OsLookup::look_up(std::string_view name,
                                                                         std::uint16_t port) const {
  auto endpoints = platform::look_up_host(name, port);
  if (!endpoints)
    return std::unexpected(std::move(endpoints.error()));
  std::vector<SocketAddress> addresses;
  for (const platform::IpEndpoint& endpoint : *endpoints) {
    SocketAddress address = socket_address_of(endpoint);
    // Keeps the first of each repeated address, so the system's order is otherwise kept.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  return addresses;
}

PublicOnlyResolver::PublicOnlyResolver() : lookup_(std::make_shared<OsLookup>()) {}

PublicOnlyResolver::PublicOnlyResolver(std::shared_ptr<const SystemLookup> lookup)
    : lookup_(std::move(lookup)) {}

std::expected<std::vector<SocketAddress>, std::string> PublicOnlyResolver::resolve(
    std::string_view host, std::uint16_t port) const {
  std::string_view name = host;
  // Only one pair of enclosing brackets is removed, and only when both are present.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::vector<SocketAddress> found;
  if (std::optional<IpAddress> literal = parse_ip_address(name)) {
    found.push_back({*literal, port});
  } else {
    auto looked_up = lookup_->look_up(name, port);
    if (!looked_up)
      return std::unexpected(looked_up.error());
    found = std::move(*looked_up);
  }
  std::vector<SocketAddress> public_only;
  for (const SocketAddress& address : found) {
    if (is_public_ip(address.address))
      public_only.push_back(address);
  }
  if (public_only.empty())
    return std::unexpected(std::string(k_not_public_address));
  return public_only;
}

}  // namespace pennowl::web
