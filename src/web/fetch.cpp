#include "web/fetch.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "platform/curl.hpp"
#include "platform/utf8.hpp"
#include "web/connection.hpp"

namespace pennowl::web {

namespace {

constexpr long k_request_timeout_ms = 20'000;
constexpr size_t k_detail_limit = 120;

using platform::CurlHandle;
using platform::CurlList;

std::string cut_detail(std::string_view detail) {
  return std::string(platform::first_chars(platform::lossy_utf8(detail), k_detail_limit));
}

std::string could_not_reach(std::string_view detail) {
  return fmt::format("could not reach the site ({})", cut_detail(detail));
}

// ---- one HTTP exchange ----

struct Exchange {
  CURL* curl = nullptr;
  std::string body;
  ResponseHeaders headers;
  // Set when the transfer was stopped on purpose: the limit was reached, or the answer was
  // decided by its headers alone.
  bool stopped_on_purpose = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 || !is_text_media_type(media_type_of(exchange.headers.value("content-type")))) {
    // The headers decide this answer; its body is not wanted.
    exchange.stopped_on_purpose = true;
    return 0;
  }
  size_t room = k_body_limit - exchange.body.size();
  if (length >= room) {
    exchange.body.append(data, room);
    exchange.stopped_on_purpose = true;
    return length == room ? length : 0;
  }
  exchange.body.append(data, length);
  return length;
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

  CurlHandle curl = platform::new_curl_handle();
  if (!curl)
    return std::unexpected(could_not_reach("the HTTP client could not be started"));

  Exchange exchange;
  exchange.curl = curl.get();
  CurlList request_headers(curl_slist_append(nullptr, fmt::format("Accept: {}", k_accept).c_str()));
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  CURL* handle = curl.get();
  request->apply(handle);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, k_request_timeout_ms);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request_headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &ResponseHeaders::collect);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange.headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());

  CURLcode result = curl_easy_perform(handle);
  if (!exchange.headers.complete()) {
    return std::unexpected(could_not_reach(
        result == CURLE_OK ? "no answer" : transfer_failure_text(result, error_buffer.data())));
  }
  Answer answer;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  if (auto location = exchange.headers.value("location"))
    answer.location = std::string(*location);
  if (auto type = exchange.headers.value("content-type"))
    answer.content_type = std::string(*type);
  answer.body = std::move(exchange.body);
  if (result != CURLE_OK && !exchange.stopped_on_purpose)
    answer.read_failure = transfer_failure_text(result, error_buffer.data());
  return answer;
}

}  // namespace

std::expected<FetchedPage, std::string> fetch_page(const WebAddress& address,
                                                   const FetchOptions& options) {
  WebAddress current = address;
  for (int hops = 0;; ++hops) {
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
