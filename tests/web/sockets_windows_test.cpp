#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "platform/sockets.hpp"
#include "web/policy.hpp"

// The Windows home of the socket operations: Winsock started by the platform layer itself, a
// SOCKET (not a descriptor) handed to libcurl, and the look-up's errors in the shared form.

namespace pennowl::platform {
namespace {

sockaddr_in v4_address(const char* text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

TEST(WindowsSocket, ReadsIpv4AndIpv6AddressesAndRefusesOthers) {
  sockaddr_in v4 = v4_address("93.184.216.34", 8443);
  auto read_v4 = endpoint_of_socket_address(&v4, sizeof(v4));
  ASSERT_TRUE(read_v4.has_value());
  EXPECT_EQ(read_v4->family, IpEndpoint::Family::v4);
  EXPECT_EQ(read_v4->port, 8443);
  EXPECT_EQ(read_v4->bytes[0], 93);
  EXPECT_EQ(read_v4->bytes[3], 34);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(80);
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  auto read_v6 = endpoint_of_socket_address(&v6, sizeof(v6));
  ASSERT_TRUE(read_v6.has_value());
  EXPECT_EQ(read_v6->family, IpEndpoint::Family::v6);
  EXPECT_EQ(read_v6->port, 80);
  EXPECT_EQ(read_v6->bytes[1], 0x01);
  EXPECT_EQ(read_v6->bytes[15], 0x07);

  EXPECT_FALSE(endpoint_of_socket_address(&v4, sizeof(v4) - 1).has_value());
  sockaddr other{};
  other.sa_family = AF_UNSPEC;
  EXPECT_FALSE(endpoint_of_socket_address(&other, sizeof(other)).has_value());
}

// The first socket operation of the process starts Winsock (nothing else in this test program
// does): the listener below is made only after it.
TEST(WindowsSocket, OpensASocketThatConnectsToALoopbackListener) {
  auto socket = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  ASSERT_TRUE(socket->valid());

  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address = v4_address("127.0.0.1", 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  SOCKET native = static_cast<SOCKET>(socket->get());
  ASSERT_EQ(::connect(native, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
      << WSAGetLastError();
  sockaddr_in peer{};
  length = sizeof(peer);
  ASSERT_EQ(::getpeername(native, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  auto endpoint = endpoint_of_socket_address(&peer, static_cast<std::size_t>(length));
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->port, ntohs(address.sin_port));
  EXPECT_EQ(endpoint->bytes[0], 127);
  ::closesocket(listener);

  socket->reset();
  EXPECT_FALSE(socket->valid());
  // The socket is closed: Winsock no longer knows it.
  EXPECT_EQ(::getpeername(native, reinterpret_cast<sockaddr*>(&peer), &length), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(WindowsSocket, AnUnknownFamilyFailsWithTheSystemsText) {
  auto socket = open_socket(12345, SOCK_STREAM, 0);
  ASSERT_FALSE(socket.has_value());
  EXPECT_TRUE(socket.error().ends_with(" (os error 10047)")) << socket.error();
}

TEST(WindowsHostLookup, AnswersLocalhostAndNumbersWithThePortAsked) {
  auto local = look_up_host("localhost", 8080);
  ASSERT_TRUE(local.has_value()) << local.error();
  ASSERT_FALSE(local->empty());
  for (const IpEndpoint& endpoint : *local) EXPECT_EQ(endpoint.port, 8080);
  auto number = look_up_host("127.0.0.1", 443);
  ASSERT_TRUE(number.has_value()) << number.error();
  ASSERT_EQ(number->size(), 1u);
  EXPECT_EQ(number->front().bytes[0], 127);
  EXPECT_EQ(number->front().port, 443);
}

TEST(WindowsHostLookup, AFailedLookupGivesTheSharedErrorForm) {
  // ".invalid" never resolves; the look-up fails without reaching a name server for long.
  auto missing = look_up_host("pennowl-test.invalid", 443);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().ends_with(" (os error 11001)")) << missing.error();
  EXPECT_FALSE(missing.error().starts_with(" ("));
}

TEST(WindowsPublicOnlyResolver, RefusesLoopbackFromTheSystemsLookup) {
  web::PublicOnlyResolver resolver;
  EXPECT_EQ(resolver.resolve("localhost", 443).error(), web::k_not_public_address);
  EXPECT_EQ(resolver.resolve("127.0.0.1", 80).error(), web::k_not_public_address);
  EXPECT_EQ(resolver.resolve("[::1]", 80).error(), web::k_not_public_address);
}

}  // namespace
}  // namespace pennowl::platform
