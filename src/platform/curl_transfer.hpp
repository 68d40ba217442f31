#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/curl.hpp"

// One HTTP transfer with libcurl, as every part that makes requests runs it: the handle and its
// error text, the request headers and body, the limits, the answer's headers, the body handed
// to a receiver piece by piece, and a cancel signal that ends the transfer at once. What only
// one caller needs (where the request goes, its pinned addresses, a range) is set on `handle()`.

namespace pennowl::platform {

// The headers of the latest answer of one transfer (an interim 1xx answer is dropped).
class ResponseHeaders {
 public:
  // Takes one header line as libcurl gives it, status line and final empty line included.
  void take(std::string_view line);

  // The empty line after the headers has arrived.
  bool complete() const { return complete_; }
  // The first header of this name (compared without regard to ASCII case).
  std::optional<std::string_view> value(std::string_view name) const;

 private:
  bool complete_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
};

class CurlTransfer {
 public:
  // Gets each piece of the body; false ends the transfer (the receiver keeps why).
  using Receiver = std::function<bool(std::string_view bytes)>;

  // A transfer on a new handle (libcurl set up first); null when libcurl could not make one.
  static std::unique_ptr<CurlTransfer> create();

  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // For the options that only one caller sets.
  CURL* handle() const { return curl_.get(); }

  // Adds a request header ("Name: value"); false when there was no memory for it.
  bool add_header(const std::string& line);
  // Sends `body` (which must outlive the transfer) with a POST.
  void set_post_body(const std::string& body);
  void on_body(Receiver receiver) { receiver_ = std::move(receiver); }

  // The longest wait for a connection.
  void set_connect_limit(std::chrono::milliseconds limit);
  // The longest time for the whole transfer.
  void set_time_limit(std::chrono::milliseconds limit);
  // No byte for this long (headers included) ends the transfer, and `stalled()` says so.
  void set_silence_limit(std::chrono::milliseconds limit) { silence_limit_ = limit; }
  // A transfer slower than `bytes_per_second` for `over` fails with libcurl's own time-out.
  void set_minimum_speed(long bytes_per_second, std::chrono::seconds over);
  // The largest piece handed to the receiver at once.
  void set_receive_buffer(long bytes);

  // Runs the transfer until it ends, `cancel` (when given) fires, or the silence limit passes.
  // The result is libcurl's for a transfer that ended, CURLE_OK for one stopped before.
  CURLcode perform(CancelSignal* cancel = nullptr);

  // The status of the latest answer; 0 before one came.
  long status() const;
  const ResponseHeaders& headers() const { return headers_; }
  // The body's bytes the receiver took.
  std::uint64_t received() const { return received_; }
  bool stalled() const { return stalled_; }
  // libcurl's own description of a failed transfer: the handle's error text when it has one,
  // else the text of the code.
  std::string error_text(CURLcode result) const;

 private:
  explicit CurlTransfer(CurlHandle curl);
  static size_t take_header(char* data, size_t size, size_t count, void* user);
  static size_t take_body(char* data, size_t size, size_t count, void* user);

  CurlHandle curl_;
  CurlList request_headers_;
  Receiver receiver_;
  ResponseHeaders headers_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::optional<std::chrono::milliseconds> silence_limit_;
  std::chrono::steady_clock::time_point last_byte_;
  std::uint64_t received_ = 0;
  bool stalled_ = false;
};

}  // namespace pennowl::platform
