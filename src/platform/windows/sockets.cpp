/*
 * Connects the platform's socket layer to Winsock. Both open_socket and look_up_host start Winsock
 * before using it. look_up_host resolves a name through GetAddrInfoW and turns each returned
 * address into an IpEndpoint with endpoint_of_socket_address, which also accepts any raw address
 * bytes. A Socket owns one native handle, which reset closes before taking another.
 */
#include "platform/sockets.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/os_error.hpp"
#include "platform/windows/text.hpp"

namespace pennowl::platform {

namespace {

// Winsock must be started before its first use. It is started once for the whole process and
// never stopped: look-ups and sockets may come from any thread at any time until the end.
std::expected<void, std::string> start_winsock() {
  // A function-local static is initialized once even with concurrent callers, so WSAStartup runs a
  // single time; a failed start is kept, and every later call reports the same code.
  static const int code = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (code != 0)
    return system_failure(static_cast<unsigned long>(code));
  return {};
}

struct AddrinfoFreer {
  void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};

}  // namespace

std::optional<IpEndpoint> endpoint_of_socket_address(const void* address, std::size_t length) {
  ADDRESS_FAMILY family = 0;
  if (length < sizeof(family))
    return std::nullopt;
  // The bytes are copied rather than cast, so the caller's buffer needs no particular alignment.
  std::memcpy(&family, static_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof(family));
  IpEndpoint endpoint;
  // The length must cover the family's whole structure; a shorter buffer or any other family gives
  // nothing. The port arrives in network order, so the bytes 0x1F 0x90 become 8080.
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof(v4));
    endpoint.family = IpEndpoint::Family::v4;
    std::memcpy(endpoint.bytes.data(), &v4.sin_addr, 4);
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
  if (socket_ != k_no_socket)
    ::closesocket(static_cast<SOCKET>(socket_));
  socket_ = socket;
}

std::expected<Socket, std::string> open_socket(int family, int type, int protocol) {
  if (auto started = start_winsock(); !started)
    return std::unexpected(std::move(started.error()));
  // Not inherited: the child processes the program starts must not keep a connection open.
  SOCKET socket = WSASocketW(family, type, protocol, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET)
    return system_failure(static_cast<unsigned long>(WSAGetLastError()));
  return Socket(static_cast<NativeSocket>(socket));
}

std::expected<std::vector<IpEndpoint>, std::string> look_up_host(std::string_view name,
                                                                 std::uint16_t port) {
  if (auto started = start_winsock(); !started)
    return std::unexpected(std::move(started.error()));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Any family, so both IPv4 and IPv6 addresses come back; stream only, so an address is not
  // listed again for other socket types.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* raw = nullptr;
  std::wstring host = wide_text(name);
  std::wstring service = std::to_wstring(port);
  int code = GetAddrInfoW(host.c_str(), service.c_str(), &hints, &raw);
  // The list is owned at once so it is freed on every return; unique_ptr never passes a null list
  // to the freer.
  std::unique_ptr<ADDRINFOW, AddrinfoFreer> list(raw);
  if (code != 0)
    return system_failure(static_cast<unsigned long>(code));
  std::vector<IpEndpoint> endpoints;
  for (const ADDRINFOW* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (auto endpoint = endpoint_of_socket_address(entry->ai_addr, entry->ai_addrlen))
      endpoints.push_back(*endpoint);
  }
  return endpoints;
}

}  // namespace pennowl::platform
