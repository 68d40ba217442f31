#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/url.hpp"

// Which web addresses the companion may open, and the name resolution that keeps every
// connection away from private machines. The address rules the rest of the program calls
// (`is_trusted_site`, `is_allowed_address`, ...) are declared in web/web.hpp and built on these.

namespace pennowl::web {

// An absolute http or https address that passed `validate_web_address`.
struct WebAddress {
  Url url;

  std::string href() const { return url.href(); }
};

// Checks an address text and gives the parsed address, or one of the policy's error texts
// ("that web address is empty or too long", "that is not a public website", ...).
std::expected<WebAddress, std::string> validate_web_address(std::string_view text);

// False for loopback, private, link-local, shared, documentation, multicast and reserved ranges;
// an IPv4-mapped IPv6 address is judged by its IPv4 part.
bool is_public_ip(const IpAddress& address);

// True for a URL host (as the parser serialises it) that names this computer or a private
// network: "localhost", a name under a local suffix (".local", ".lan", ...), or an address
// literal that is not public.
bool is_local_host(std::string_view host);

// The text two addresses are compared by (`is_allowed_address`): host (lower case), path
// without trailing '/', query.
std::string address_key(std::string_view text);

// The text with "https://" put before it when it names no scheme (holds no "://").
std::string with_https_prefix(std::string_view text);

// One resolved address with the port to connect to.
struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Host name resolution as the HTTP client asks for it. `host` is a URL host: a name, a dotted
// IPv4 address or a bracketed IPv6 address. Must be callable from any thread.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::expected<std::vector<SocketAddress>, std::string> resolve(
      std::string_view host, std::uint16_t port) const = 0;
};

// The operating system's look-up of a name; replaced by a fake in tests.
class SystemLookup {
 public:
  virtual ~SystemLookup() = default;
  // Addresses in the order the system gives them, or the system's error text.
  virtual std::expected<std::vector<SocketAddress>, std::string> look_up(
      std::string_view name, std::uint16_t port) const = 0;
};

// getaddrinfo, TCP results only, duplicates removed.
class OsLookup final : public SystemLookup {
 public:
  std::expected<std::vector<SocketAddress>, std::string> look_up(std::string_view name,
                                                                 std::uint16_t port) const override;
};

// The text the resolver fails with when a name leads only to private addresses.
inline constexpr std::string_view k_not_public_address = "that address is not a public website";

// Resolves through a look-up (address literals resolve to themselves) and keeps only public
// addresses, in the look-up's order. Fails with `k_not_public_address` when none remains; a
// failed look-up's own text is passed on unchanged.
class PublicOnlyResolver final : public Resolver {
 public:
  PublicOnlyResolver();  // over OsLookup
  explicit PublicOnlyResolver(std::shared_ptr<const SystemLookup> lookup);

  std::expected<std::vector<SocketAddress>, std::string> resolve(std::string_view host,
                                                                 std::uint16_t port) const override;

 private:
  std::shared_ptr<const SystemLookup> lookup_;
};

}  // namespace pennowl::web
