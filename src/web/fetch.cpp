/*
 * Fetches one page with redirects followed by hand: fetch_page calls exchange_once for each hop.
 * exchange_once resolves through the options' resolver and runs one transfer under a time limit,
 * keeping the body only for text answers below status 300. The status of each hop decides what
 * happens next: 400 and above fails, 300 to 399 moves to the target, and anything else is decoded.
 */
#include "web/fetch.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/curl_transfer.hpp"
#include "platform/utf8.hpp"
#include "web/connection.hpp"

namespace pennowl::web {

namespace {

// Each hop gets its own 20-second limit, so a chain of redirects can take several times that.
constexpr std::chrono::milliseconds k_request_timeout{20'000};
constexpr size_t k_detail_limit = 120;

// The text is made valid UTF-8 before it is cut, so the short message is valid UTF-8 too.
std::string cut_detail(std::string_view detail) {
  return std::string(platform::first_chars(platform::lossy_utf8(detail), k_detail_limit));
}

std::string could_not_reach(std::string_view detail) {
  return fmt::format("could not reach the site ({})", cut_detail(detail));
}

struct Answer {
  long status = 0;
  std::optional<std::string> location;
  std::optional<std::string> content_type;
  std::string body;
  // Set when the body could not be read to its end (or to the limit).
  std::optional<std::string> read_failure;
};

std::expected<Answer, std::string> exchange_once(const WebAddress& address,
                                                 const FetchOptions& options) {
  auto request = PinnedRequest::resolve(address, options);
  if (!request)
    return std::unexpected(could_not_reach(request.error()));

  auto transfer = platform::CurlTransfer::create();
  if (!transfer || !transfer->add_header(fmt::format("Accept: {}", k_accept)))
    return std::unexpected(could_not_reach("the HTTP client could not be started"));
  request->apply(transfer->handle());
  transfer->set_time_limit(k_request_timeout);

  std::string body;
  // Set when the transfer was stopped on purpose: the limit was reached, or the answer was
  // decided by its headers alone.
  bool stopped_on_purpose = false;
  // Returning false ends the transfer. A redirect, an error or a non-text answer is settled by its
  // headers, so its body is never read.
  transfer->on_body([&](std::string_view bytes) {
    if (transfer->status() >= 300 ||
        !is_text_media_type(media_type_of(transfer->headers().value("content-type")))) {
      // The headers decide this answer; its body is not wanted.
      stopped_on_purpose = true;
      return false;
    }
    size_t room = k_body_limit - body.size();
    // Only the room left is kept, and the transfer goes on only when the chunk fills it exactly.
    // With a limit of 100 and 90 bytes held, a 25-byte chunk keeps 10 and stops.
    if (bytes.size() >= room) {
      body.append(bytes.substr(0, room));
      stopped_on_purpose = true;
      return bytes.size() == room;
    }
    body.append(bytes);
    return true;
  });

  CURLcode result = transfer->perform();
  // Without complete headers there is no answer to judge. A clean end without them reads as "no
  // answer".
  if (!transfer->headers().complete()) {
    return std::unexpected(
        could_not_reach(result == CURLE_OK ? "no answer" : transfer->error_text(result)));
  }
  Answer answer;
  answer.status = transfer->status();
  if (auto location = transfer->headers().value("location"))
    answer.location = std::string(*location);
  if (auto type = transfer->headers().value("content-type"))
    answer.content_type = std::string(*type);
  answer.body = std::move(body);
  // An error after a deliberate stop is expected. Any other error keeps the partial body and is
  // reported by the caller.
  if (result != CURLE_OK && !stopped_on_purpose)
    answer.read_failure = transfer->error_text(result);
  return answer;
}

}  // namespace

std::expected<FetchedPage, std::string> fetch_page(const WebAddress& address,
                                                   const FetchOptions& options) {
  WebAddress current = address;
  for (int hops = 0;; ++hops) {
    // hops counts the redirects taken. With k_max_redirects at 4, the fifth redirect fails, so at
    // most five requests are made.
    if (hops > k_max_redirects)
      return std::unexpected(std::string("the site kept redirecting"));
    auto answer = exchange_once(current, options);
    if (!answer)
      return std::unexpected(answer.error());
    if (answer->status >= 400) {
      return std::unexpected(fmt::format("the site answered with error {}", answer->status));
    }
    if (answer->status >= 300) {
      auto next = redirect_target(current, answer->location);
      if (!next)
        return std::unexpected(next.error());
      current = std::move(*next);
      continue;
    }
    // The page is decoded even when it was read only in part. A decoding failure is returned ahead
    // of the read failure.
    auto page = page_from_answer(current, answer->content_type, answer->body);
    if (!page)
      return page;
    if (answer->read_failure) {
      return std::unexpected(
          fmt::format("the page stopped loading ({})", cut_detail(*answer->read_failure)));
    }
    return page;
  }
}

std::expected<FetchedPage, std::string> fetch_page(const WebAddress& address) {
  return fetch_page(address, default_fetch_options());
}

}  // namespace pennowl::web
