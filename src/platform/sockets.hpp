#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The few socket operations the web requests need: opening the socket libcurl asks for, reading
// the address it wants to connect to, and the system's look-up of a host name. The system's own
// socket types stay behind this header.

namespace pennowl::platform {

// An IP address with a port, as the system's socket addresses carry it.
struct IpEndpoint {
  enum class Family { v4, v6 };
  Family family = Family::v4;
  // Network order; an IPv4 address fills the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

// The endpoint a system socket address describes (an IPv4 or IPv6 one of at least its full
// size); nullopt for another family or a structure too short.
std::optional<IpEndpoint> endpoint_of_socket_address(const void* address, std::size_t length);

// The system's handle of a socket: a descriptor on POSIX, a SOCKET (not a descriptor) on
// Windows. It converts to libcurl's curl_socket_t on both.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket k_no_socket = ~NativeSocket(0);
#else
using NativeSocket = int;
inline constexpr NativeSocket k_no_socket = -1;
#endif

// Owns one socket and closes it when it goes out of scope.
class Socket {
 public:
  explicit Socket(NativeSocket socket = k_no_socket) : socket_(socket) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : socket_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Socket() { reset(); }

  NativeSocket get() const { return socket_; }
  bool valid() const { return socket_ != k_no_socket; }
  NativeSocket release() { return std::exchange(socket_, k_no_socket); }
  void reset(NativeSocket socket = k_no_socket);

 private:
  NativeSocket socket_;
};

// Opens a socket of the system's `family`, `type` and `protocol` numbers, as libcurl passes
// them to its open-socket callback.
std::expected<Socket, std::string> open_socket(int family, int type, int protocol);

// The system's look-up of `name` (UTF-8) for TCP connections to `port`: the addresses in the
// order the system gives them (duplicates included), or the system's error text.
std::expected<std::vector<IpEndpoint>, std::string> look_up_host(std::string_view name,
                                                                 std::uint16_t port);

}  // namespace pennowl::platform
