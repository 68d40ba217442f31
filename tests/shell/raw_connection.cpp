/*
 * Wraps one loopback TCP socket whose descriptor RawConnection owns. The constructor connects or
 * leaves the descriptor at -1, send writes every byte, and drain takes whatever has arrived
 * without blocking. read_to_end repeats drain every 5 ms until the peer closes or the time runs
 * out. A move hands the descriptor over and leaves -1 behind, so only one object ever closes it,
 * and status_of reads the three digits after an HTTP/1.1 prefix.
 */
#include "raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

namespace pennowl::testing {

RawConnection::RawConnection(int port) {
  // SOCK_CLOEXEC keeps the socket out of any program a test spawns.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0)
    ::close(fd_);
}

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which
    // would end the test process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawConnection::drain(std::string& into) {
  char buffer[4096];
  while (true) {
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0)
      return true;
    if (errno == EINTR)
      continue;
    // EAGAIN or EWOULDBLOCK means the peer is still open with nothing more to read, so false; any
    // other error returns true, which ends read_to_end's loop.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::string RawConnection::read_to_end(std::chrono::milliseconds limit) {
  std::string answer;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!drain(answer) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return answer;
}

int status_of(std::string_view answer) {
  constexpr std::string_view prefix = "HTTP/1.1 ";
  if (!answer.starts_with(prefix) || answer.size() < prefix.size() + 3)
    return 0;
  int status = 0;
  const char* digits = answer.data() + prefix.size();
  std::from_chars(digits, digits + 3, status);
  return status;
}

}  // namespace pennowl::testing
