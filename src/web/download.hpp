#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/transfer_sink.hpp"
#include "web/fetch_options.hpp"
#include "web/policy.hpp"

// A large file fetched over https into a sink, piece by piece: every hop, redirects included,
// checked by the address policy and resolved to public addresses only, and the transfer resumed
// with a range request after a dropped connection.

namespace pennowl::web {

// Redirects followed at most; one more fails.
inline constexpr int k_max_download_redirects = 5;

// Why a download stopped.
enum class DownloadStop {
  refused,       // a hop was not https, or the address policy refused it, or the answer made no
                 // sense (a redirect without a target, too many redirects, a part not asked for)
  unreachable,   // no connection could be made, also after retries
  interrupted,   // the connection kept dropping without new bytes, also after retries
  server_error,  // the server answered with a status of 400 or more
  sink,          // the sink failed; `detail` is its text, unchanged
  cancelled,
};

struct DownloadFailure {
  DownloadStop stop;
  // A short lower-case clause: the policy's text, the HTTP client's description, the sink's text.
  std::string detail;
  long status = 0;  // for server_error

  friend bool operator==(const DownloadFailure&, const DownloadFailure&) = default;
};

struct DownloadOptions {
  FetchOptions network;
  // Attempts in a row that may end without a new byte before the download gives up.
  int attempts_without_progress = 3;
  // The pause before a retry; it doubles with each attempt in a row that brought nothing.
  std::chrono::milliseconds retry_pause{1000};
  // A connection that brings less than a byte per second for this long counts as dropped.
  std::chrono::seconds stall_limit{30};
};

// The options of every real download: the public-only resolver over the system's look-up.
DownloadOptions default_download_options();

// The last part of the address's path, percent-decoded (bytes, not necessarily UTF-8): the
// name the file goes by. Empty when the path ends with '/'.
std::string file_name_of(const WebAddress& address);

// Fetches the file at an https address into the sink, starting after what the sink holds.
// Redirects are followed by hand (at most `k_max_download_redirects`), each target validated
// again and required to be https; a dropped connection is retried from where it stopped,
// starting again at the given address. The cancel signal ends the transfer at once.
std::expected<void, DownloadFailure> download(const WebAddress& address,
                                              platform::TransferSink& sink,
                                              const DownloadOptions& options,
                                              platform::CancelSignal& cancel);

}  // namespace pennowl::web
