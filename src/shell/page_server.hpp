#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/events.hpp"

// The page and the command table over loopback HTTP, for a browser: assets, POST /api/invoke
// and a WebSocket of events, every request guarded by a per-run token and Host/Origin checks.
namespace pennowl::shell {

// Bodies above this are refused before they are read.
inline constexpr std::uint64_t k_max_request_body = 256ull * 1024 * 1024;

class PageServer {
 public:
  // Listens on 127.0.0.1:`port` (0 picks a free port), on the calling thread's default main
  // context, which must then be run for the server to work.
  static std::expected<std::unique_ptr<PageServer>, std::string> create(int port);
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
