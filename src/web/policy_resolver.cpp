#include <netdb.h>
#include <sys/socket.h>

#include <locale.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "web/policy.hpp"

namespace pennowl::web {

namespace {

struct AddrinfoFreer {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// gai_strerror translates by the thread's locale; messages stay in English like every other
// system error text.
std::string lookup_error_text(int code) {
  if (code == EAI_SYSTEM)
    return platform::last_os_error_text();
  locale_t previous = platform::c_locale() != nullptr ? uselocale(platform::c_locale()) : nullptr;
  std::string text = gai_strerror(code);
  if (previous != nullptr)
    uselocale(previous);
  return text;
}

std::optional<SocketAddress> socket_address_of(const addrinfo& entry) {
  if (entry.ai_family == AF_INET && entry.ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in address;
    std::memcpy(&address, entry.ai_addr, sizeof(address));
    return SocketAddress{IpAddress::v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
  }
  if (entry.ai_family == AF_INET6 && entry.ai_addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 address;
    std::memcpy(&address, entry.ai_addr, sizeof(address));
    IpAddress ip;
    ip.family = IpAddress::Family::v6;
    std::memcpy(ip.bytes.data(), &address.sin6_addr, 16);
    return SocketAddress{ip, ntohs(address.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<SocketAddress>, std::string> OsLookup::look_up(std::string_view name,
                                                                         std::uint16_t port) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  std::string host(name);
  std::string service = fmt::format("{}", port);
  int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrinfoFreer> list(raw);
  if (code != 0)
    return std::unexpected(lookup_error_text(code));
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    std::optional<SocketAddress> address = socket_address_of(*entry);
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
  }
  return addresses;
}

PublicOnlyResolver::PublicOnlyResolver() : lookup_(std::make_shared<OsLookup>()) {}

PublicOnlyResolver::PublicOnlyResolver(std::shared_ptr<const SystemLookup> lookup)
    : lookup_(std::move(lookup)) {}

std::expected<std::vector<SocketAddress>, std::string> PublicOnlyResolver::resolve(
    std::string_view host, std::uint16_t port) const {
  std::string_view name = host;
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
