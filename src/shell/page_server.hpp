#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/events.hpp"
#include "shell/guarded_listener.hpp"

// The page and the command table over loopback HTTP, for a browser: assets, POST /api/invoke
// and a WebSocket of events. Every request is checked for its Host and Origin; the calls and the
// event socket also need the per-run token, which the page sends in a header (the socket: in its
// address). No cookie holds it: cookies are not kept apart by port, so every other server on
// 127.0.0.1 would receive it.
namespace pennowl::shell {

// Bodies above this are refused before they are read.
inline constexpr std::uint64_t k_max_request_body = 256ull * 1024 * 1024;

class PageServer {
 public:
  // Listens on 127.0.0.1:`port` (0 picks a free port), on the calling thread's default main
  // context, which must then be run for the server to work.
  static std::expected<std::unique_ptr<PageServer>, std::string> create(
      int port, ConnectionLimits limits = {});
  virtual ~PageServer() = default;

  virtual int port() const = 0;
  virtual const std::string& token() const = 0;
  // "http://127.0.0.1:PORT/?token=T"
  virtual std::string address() const = 0;
  // Where the command table's events go: to every open event socket. Usable from any thread.
  virtual std::shared_ptr<core::EventSink> events() = 0;
};

// 128 random bits from the system, in hexadecimal.
std::expected<std::string, std::string> random_token();

}  // namespace pennowl::shell
