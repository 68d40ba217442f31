#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A loopback HTTP or HTTPS server (libsoup) for tests of code that fetches pages. Each server runs
// its own main loop on its own thread and answers from handlers registered per path.

namespace pennowl::testing {

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;                           // without the '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  int status = 200;
  // Nothing: the answer carries no Content-Type header at all.
  std::optional<std::string> content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file's contents instead, mapped rather than copied (large files).
  std::optional<std::filesystem::path> body_file;
  // When set, these bytes are written as they are on the bare connection, which is then closed
  // (for answers no well-behaved server would give, such as a body cut short).
  std::optional<std::string> raw;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A test certificate authority and a server certificate signed by it, made with `openssl` in a
// folder the caller owns.
struct TestCertificates {
  std::filesystem::path authority_file;
  std::filesystem::path certificate_file;
  std::filesystem::path key_file;

  // The server certificate names `host_names` and 127.0.0.1.
  static std::expected<TestCertificates, std::string> create(
      const std::filesystem::path& folder, const std::vector<std::string>& host_names);
};

// The loopback address a server listens on: 127.0.0.1 or ::1.
enum class Loopback { ipv4, ipv6 };

class TestHttpServer {
 public:
  // Plain HTTP when `certificates` is null, HTTPS otherwise; listens on the loopback address, a
  // free port.
  static std::expected<std::unique_ptr<TestHttpServer>, std::string> start(
      const TestCertificates* certificates = nullptr, Loopback loopback = Loopback::ipv4);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Answers requests for exactly this path; unknown paths get 404.
  void handle(const std::string& path, HttpHandler handler);
  // The same fixed answer for every request to the path.
  void serve(const std::string& path, HttpResponse response);

  std::uint16_t port() const { return port_; }
  // Every request received so far, in order.
  std::vector<HttpRequest> requests() const;

  struct State;

 private:
  TestHttpServer() = default;
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// A loopback TCP port that takes connections and never answers: the system completes each
// connection on its own (nothing accepts them), and no byte ever comes back. For tests of a
// server that stops answering.
class SilentListener {
 public:
  static std::expected<std::unique_ptr<SilentListener>, std::string> start();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  SilentListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

// A loopback port that nothing listens on (connections to it are refused).
std::expected<std::uint16_t, std::string> unused_port();

}  // namespace pennowl::testing
