#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pennowl::testing {

// A plain TCP connection to 127.0.0.1, for what an HTTP client will not do: stay silent, stop
// in the middle of a request, send a header twice.
class RawConnection {
 public:
  // Connects, waiting for the handshake (which the kernel completes from the listener's backlog
  // before the server accepts). is_open() says whether it worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool is_open() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Appends whatever has arrived, without waiting; true once the server has closed its side.
  bool drain(std::string& into);
  // Reads until the server closes (at most `limit`), for a server in another process.
  std::string read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int fd_ = -1;
};

// The status of a raw HTTP answer ("HTTP/1.1 400 Bad Request..." gives 400), or 0.
int status_of(std::string_view answer);

}  // namespace pennowl::testing
