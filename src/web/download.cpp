#include "web/download.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/curl_transfer.hpp"
#include "web/connection.hpp"
#include "web/percent_encoding.hpp"

namespace pennowl::web {

namespace {

// libcurl hands the body over in pieces of at most this size; large pieces keep the number of
// writes to the sink, and of calls into it, small for a file of gigabytes.
constexpr long k_receive_buffer_bytes = 512 * 1024;

std::unexpected<DownloadFailure> stop(DownloadStop why, std::string detail, long status = 0) {
  return std::unexpected(DownloadFailure{why, std::move(detail), status});
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  text = platform::trim_ascii_space(text);
  std::uint64_t value = 0;
  auto [stopped, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || stopped != text.data() + text.size())
    return std::nullopt;
  return value;
}

// A Content-Range value: "bytes FIRST-LAST/TOTAL", or "bytes */TOTAL" (a range that cannot be
// served); TOTAL may be "*".
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::optional<std::string_view> header) {
  if (!header)
    return std::nullopt;
  std::string_view text = platform::trim_ascii_space(*header);
  if (!text.starts_with("bytes "))
    return std::nullopt;
  text.remove_prefix(6);
  size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  ContentRange range;
  std::string_view part = text.substr(0, slash);
  std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    range.total = parse_count(total);
    if (!range.total)
      return std::nullopt;
  }
  if (part != "*") {
    size_t dash = part.find('-');
    if (dash == std::string_view::npos)
      return std::nullopt;
    range.first = parse_count(part.substr(0, dash));
    if (!range.first || !parse_count(part.substr(dash + 1)))
      return std::nullopt;
  }
  return range;
}

// How one attempt ended, when it did not deliver the whole file.
enum class AttemptEnd { done, failed, retry, retry_from_start };

struct AttemptResult {
  AttemptEnd end = AttemptEnd::done;
  std::optional<DownloadFailure> failure;  // set for failed and retry
  bool brought_bytes = false;
};

// The state of one request (one hop) while libcurl runs it.
struct Exchange {
  platform::CurlTransfer* transfer = nullptr;
  platform::TransferSink* sink = nullptr;
  std::uint64_t asked_from = 0;  // the range asked for starts here (0: no range)
  bool begun = false;
  bool discarded = false;                  // the body of a redirect or an error answer, not wanted
  std::optional<DownloadFailure> failure;  // the sink's refusal, or a part not asked for
};

// Tells the sink where the answer's bytes go. Called once per answer with a 2xx status, before
// its first byte (or after it ended, when it had none).
bool begin_answer(Exchange& exchange, long status) {
  exchange.begun = true;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> total;
  if (status == 206) {
    auto range = parse_content_range(exchange.transfer->headers().value("content-range"));
    if (!range || !range->first || *range->first != exchange.asked_from) {
      exchange.failure = DownloadFailure{
          DownloadStop::refused, "the server sent another part of the file than was asked for"};
      return false;
    }
    offset = *range->first;
    total = range->total;
  } else if (auto length = exchange.transfer->headers().value("content-length")) {
    total = parse_count(*length);
  }
  if (auto begun = exchange.sink->begin(offset, total); !begun) {
    exchange.failure = DownloadFailure{DownloadStop::sink, std::move(begun.error())};
    return false;
  }
  return true;
}

// Takes one piece of the body; false stops the transfer.
bool take_body(Exchange& exchange, std::string_view bytes) {
  if (!exchange.begun) {
    long status = exchange.transfer->status();
    if (status < 200 || status >= 300) {
      exchange.discarded = true;
      return false;
    }
    if (!begin_answer(exchange, status))
      return false;
  }
  if (auto written = exchange.sink->write(bytes); !written) {
    exchange.failure = DownloadFailure{DownloadStop::sink, std::move(written.error())};
    return false;
  }
  return true;
}

// Failures that another attempt cannot mend: the certificate or the TLS set-up.
bool is_lasting_failure(CURLcode result) {
  switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return true;
    default:
      return false;
  }
}

AttemptResult failed(DownloadStop why, std::string detail, long status = 0) {
  return AttemptResult{AttemptEnd::failed, DownloadFailure{why, std::move(detail), status}};
}

AttemptResult retry(DownloadStop why, std::string detail, bool brought_bytes) {
  return AttemptResult{AttemptEnd::retry, DownloadFailure{why, std::move(detail)}, brought_bytes};
}

// One request to one address. `from_start` asks for the whole file whatever the sink holds.
AttemptResult request_once(const WebAddress& address, platform::TransferSink& sink,
                           const DownloadOptions& options, platform::CancelSignal& cancel,
                           bool from_start, std::optional<WebAddress>& redirect) {
  auto request = PinnedRequest::resolve(address, options.network);
  if (!request) {
    if (request.error() == k_not_public_address)
      return failed(DownloadStop::refused, request.error());
    return retry(DownloadStop::unreachable, request.error(), false);
  }
  auto transfer = platform::CurlTransfer::create();
  if (!transfer)
    return failed(DownloadStop::unreachable, "the HTTP client could not be started");

  Exchange exchange;
  exchange.transfer = transfer.get();
  exchange.sink = &sink;
  exchange.asked_from = from_start ? 0 : sink.held();
  std::string range = fmt::format("{}-", exchange.asked_from);

  CURL* handle = transfer->handle();
  request->apply(handle);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  if (exchange.asked_from > 0)
    curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
  transfer->set_receive_buffer(k_receive_buffer_bytes);
  transfer->set_minimum_speed(1, options.stall_limit);
  transfer->on_body([&](std::string_view bytes) { return take_body(exchange, bytes); });

  CURLcode result = transfer->perform(&cancel);
  bool brought_bytes = transfer->received() > 0;
  if (cancel.cancelled())
    return failed(DownloadStop::cancelled, "cancelled");
  if (exchange.failure)
    return AttemptResult{AttemptEnd::failed, std::move(exchange.failure), brought_bytes};
  std::string detail = transfer->error_text(result);
  if (!transfer->headers().complete()) {
    if (is_lasting_failure(result))
      return failed(DownloadStop::unreachable, detail);
    return retry(DownloadStop::unreachable, result == CURLE_OK ? "no answer" : detail, false);
  }
  long status = transfer->status();
  if (status == 416 && exchange.asked_from > 0) {
    // The range lies at or beyond the end: the file is complete when it is exactly as long as
    // what is held, and has changed otherwise.
    auto range = parse_content_range(transfer->headers().value("content-range"));
    if (range && range->total == exchange.asked_from) {
      if (auto begun = sink.begin(exchange.asked_from, range->total); !begun)
        return failed(DownloadStop::sink, std::move(begun.error()));
      return AttemptResult{};
    }
    return AttemptResult{AttemptEnd::retry_from_start, std::nullopt, false};
  }
  if (status >= 400)
    return failed(DownloadStop::server_error, fmt::format("error {}", status), status);
  if (status >= 300) {
    auto next = redirect_target(address, transfer->headers().value("location"));
    if (!next)
      return failed(DownloadStop::refused, std::move(next.error()));
    redirect = std::move(*next);
    return AttemptResult{};
  }
  if (result != CURLE_OK) {
    if (is_lasting_failure(result))
      return failed(DownloadStop::interrupted, detail);
    return retry(DownloadStop::interrupted, detail, brought_bytes);
  }
  if (status < 200)
    return failed(DownloadStop::refused, fmt::format("the server answered with status {}", status));
  if (!exchange.begun && !begin_answer(exchange, status))
    return AttemptResult{AttemptEnd::failed, std::move(exchange.failure), brought_bytes};
  return AttemptResult{AttemptEnd::done, std::nullopt, brought_bytes};
}

// One attempt: the address and its redirects, up to the answer that carries the file.
AttemptResult attempt(const WebAddress& address, platform::TransferSink& sink,
                      const DownloadOptions& options, platform::CancelSignal& cancel,
                      bool from_start) {
  WebAddress current = address;
  for (int hops = 0;; ++hops) {
    if (hops > k_max_download_redirects)
      return failed(DownloadStop::refused, "the site kept redirecting");
    if (current.url.record.scheme != "https")
      return failed(DownloadStop::refused, "only https addresses can be downloaded");
    std::optional<WebAddress> redirect;
    AttemptResult result = request_once(current, sink, options, cancel, from_start, redirect);
    if (result.end != AttemptEnd::done || !redirect)
      return result;
    current = std::move(*redirect);
  }
}

// Waits before a retry; false when the download was cancelled meanwhile.
bool pause(std::chrono::milliseconds length, platform::CancelSignal& cancel) {
  std::mutex mutex;
  std::condition_variable woken;
  auto subscription = cancel.on_cancel([&] {
    std::lock_guard lock(mutex);
    woken.notify_all();
  });
  std::unique_lock lock(mutex);
  woken.wait_for(lock, length, [&] { return cancel.cancelled(); });
  return !cancel.cancelled();
}

}  // namespace

std::string file_name_of(const WebAddress& address) {
  const std::vector<std::string>& path = address.url.record.path;
  return path.empty() ? std::string() : detail::percent_decode(path.back());
}

DownloadOptions default_download_options() {
  return DownloadOptions{default_fetch_options()};
}

std::expected<void, DownloadFailure> download(const WebAddress& address,
                                              platform::TransferSink& sink,
                                              const DownloadOptions& options,
                                              platform::CancelSignal& cancel) {
  bool from_start = false;
  int fruitless = 0;
  while (true) {
    if (cancel.cancelled())
      return stop(DownloadStop::cancelled, "cancelled");
    AttemptResult result = attempt(address, sink, options, cancel, from_start);
    from_start = false;
    switch (result.end) {
      case AttemptEnd::done:
        return {};
      case AttemptEnd::failed:
        return std::unexpected(std::move(*result.failure));
      case AttemptEnd::retry_from_start:
        from_start = true;
        continue;
      case AttemptEnd::retry:
        break;
    }
    fruitless = result.brought_bytes ? 0 : fruitless + 1;
    if (fruitless >= options.attempts_without_progress)
      return std::unexpected(std::move(*result.failure));
    if (!pause(options.retry_pause * (1 << std::min(fruitless, 8)) / 2, cancel))
      return stop(DownloadStop::cancelled, "cancelled");
  }
}

}  // namespace pennowl::web
