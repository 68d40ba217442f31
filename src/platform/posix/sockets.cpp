/*
 * Resolves host names with getaddrinfo, turns socket addresses into IpEndpoint values, and opens
 * and closes sockets. look_up_host asks for stream addresses of any family and keeps only the
 * entries endpoint_of_socket_address accepts as IPv4 or IPv6. AddrinfoFreer frees the result list
 * on every path.
 */
#include "platform/sockets.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <locale.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace pennowl::platform {

namespace {

struct AddrinfoFreer {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// gai_strerror translates by the thread's locale; messages stay in English like every other
// system error text.
std::string lookup_error_text(int code) {
  // EAI_SYSTEM means the real cause is in errno.
  if (code == EAI_SYSTEM)
    return last_os_error_text();
  // Switches this thread to c_locale only when it exists. uselocale returns the locale in use
  // before, which is put back afterwards.
  locale_t previous = c_locale() != nullptr ? uselocale(c_locale()) : nullptr;
  std::string text = gai_strerror(code);
  if (previous != nullptr)
    uselocale(previous);
  return text;
}

}  // namespace

std::optional<IpEndpoint> endpoint_of_socket_address(const void* address, std::size_t length) {
  sa_family_t family = 0;
  if (length < sizeof(family))
    return std::nullopt;
  // memcpy at the field's offset reads the family without needing an aligned sockaddr; the length
  // was checked first.
  std::memcpy(&family, static_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof(family));
  IpEndpoint endpoint;
  // Each family needs at least its full structure size; shorter buffers give nullopt.
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof(v4));
    endpoint.family = IpEndpoint::Family::v4;
    std::memcpy(endpoint.bytes.data(), &v4.sin_addr, 4);
    // Ports arrive in network byte order; ntohs turns them into host order, such as 443.
    endpoint.port = ntohs(v4.sin_port);
    return endpoint;
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof(v6));
    endpoint.family = IpEndpoint::Family::v6;
    std::memcpy(endpoint.bytes.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

void Socket::reset(NativeSocket socket) {
  // The socket held before is closed before the new one is taken; k_no_socket means none is held.
  if (socket_ != k_no_socket)
    ::close(socket_);
  socket_ = socket;
}

std::expected<Socket, std::string> open_socket(int family, int type, int protocol) {
  int socket = ::socket(family, type, protocol);
  if (socket < 0)
    return os_failure();
  return Socket(socket);
}

std::expected<std::vector<IpEndpoint>, std::string> look_up_host(std::string_view name,
                                                                 std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  std::string host(name);
  // The port is passed as a decimal service string, so getaddrinfo puts it into every returned
  // address.
  std::string service = fmt::format("{}", port);
  int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  // Wrapped before the result code is checked, so any list returned is freed.
  std::unique_ptr<addrinfo, AddrinfoFreer> list(raw);
  if (code != 0)
    return std::unexpected(lookup_error_text(code));
  std::vector<IpEndpoint> endpoints;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (auto endpoint = endpoint_of_socket_address(entry->ai_addr, entry->ai_addrlen))
      endpoints.push_back(*endpoint);
  }
  return endpoints;
}

}  // namespace pennowl::platform
