#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/sockets.hpp"

// The POSIX home of the socket operations: what the socket check reads from libcurl's socket
// addresses, and a socket opened the way libcurl asks for one.

namespace pennowl::platform {
namespace {

sockaddr_in v4_address(const char* text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

sockaddr_in6 v6_address(const char* text, std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &address.sin6_addr);
  return address;
}

TEST(SocketAddress, ReadsIpv4AndIpv6AddressesAndRefusesOthers) {
  sockaddr_in v4 = v4_address("93.184.216.34", 8443);
  auto read_v4 = endpoint_of_socket_address(&v4, sizeof(v4));
  ASSERT_TRUE(read_v4.has_value());
  EXPECT_EQ(read_v4->family, IpEndpoint::Family::v4);
  EXPECT_EQ(read_v4->port, 8443);
  EXPECT_EQ((std::array<std::uint8_t, 4>{read_v4->bytes[0], read_v4->bytes[1], read_v4->bytes[2],
                                         read_v4->bytes[3]}),
            (std::array<std::uint8_t, 4>{93, 184, 216, 34}));

  sockaddr_in6 v6 = v6_address("2001:db8::7", 80);
  auto read_v6 = endpoint_of_socket_address(&v6, sizeof(v6));
  ASSERT_TRUE(read_v6.has_value());
  EXPECT_EQ(read_v6->family, IpEndpoint::Family::v6);
  EXPECT_EQ(read_v6->port, 80);
  EXPECT_EQ(read_v6->bytes[0], 0x20);
  EXPECT_EQ(read_v6->bytes[1], 0x01);
  EXPECT_EQ(read_v6->bytes[15], 0x07);

  // A structure shorter than its family's, and a family that is not IP, give nothing.
  EXPECT_FALSE(endpoint_of_socket_address(&v4, sizeof(v4) - 1).has_value());
  EXPECT_FALSE(endpoint_of_socket_address(&v6, sizeof(sockaddr_in)).has_value());
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(endpoint_of_socket_address(&local, sizeof(local)).has_value());
}

TEST(Socket, OpensASocketThatConnectsToALoopbackListener) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = v4_address("127.0.0.1", 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  auto socket = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  ASSERT_TRUE(socket->valid());
  EXPECT_EQ(::connect(socket->get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  sockaddr_in peer{};
  length = sizeof(peer);
  ASSERT_EQ(::getpeername(socket->get(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
  auto endpoint = endpoint_of_socket_address(&peer, length);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->port, ntohs(address.sin_port));
  ::close(listener);

  // Releasing hands the socket over without closing it; a reset closes it.
  NativeSocket released = socket->release();
  EXPECT_FALSE(socket->valid());
  Socket owner(released);
  owner.reset();
  EXPECT_FALSE(owner.valid());
  EXPECT_NE(::fcntl(released, F_GETFD), 0);
}

TEST(Socket, AnUnknownFamilyFailsWithTheSystemsText) {
  auto socket = open_socket(-1, SOCK_STREAM, 0);
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error(), "Address family not supported by protocol (os error 97)");
}

TEST(HostLookup, AnswersLocalhostWithLoopbackAddressesAndThePortAsked) {
  auto endpoints = look_up_host("localhost", 8080);
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error();
  ASSERT_FALSE(endpoints->empty());
  for (const IpEndpoint& endpoint : *endpoints) {
    EXPECT_EQ(endpoint.port, 8080);
    if (endpoint.family == IpEndpoint::Family::v4)
      EXPECT_EQ(endpoint.bytes[0], 127);
    else
      EXPECT_EQ(endpoint.bytes[15], 1);
  }
}

}  // namespace
}  // namespace pennowl::platform
