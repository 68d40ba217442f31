#include "web/fetch.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <netinet/in.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/curl.hpp"
#include "platform/utf8.hpp"

namespace pennowl::web {

namespace {

constexpr long k_connect_timeout_ms = 8'000;
constexpr long k_request_timeout_ms = 20'000;
constexpr size_t k_detail_limit = 120;

using platform::CurlHandle;
using platform::CurlList;

using platform::equals_ignoring_ascii_case;
using platform::trim_ascii_space;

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
  bool headers_complete = false;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when the transfer was stopped on purpose: the limit was reached, or the answer was
  // decided by its headers alone.
  bool stopped_on_purpose = false;
  std::vector<SocketAddress> allowed_addresses;
};

std::optional<std::string_view> header_value(const Exchange& exchange, std::string_view name) {
  for (const auto& [key, value] : exchange.headers) {
    if (equals_ignoring_ascii_case(key, name))
      return value;
  }
  return std::nullopt;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx answer, for instance).
    exchange.headers.clear();
    exchange.headers_complete = false;
  } else if (line == "\r\n" || line == "\n") {
    exchange.headers_complete = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    exchange.headers.emplace_back(std::string(trim_ascii_space(line.substr(0, colon))),
                                  std::string(trim_ascii_space(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 || !is_text_media_type(media_type_of(header_value(exchange, "content-type")))) {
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

bool same_socket_address(const SocketAddress& allowed, const sockaddr* address) {
  if (address->sa_family == AF_INET && allowed.address.family == IpAddress::Family::v4) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::memcmp(&v4->sin_addr, allowed.address.bytes.data(), 4) == 0 &&
           ntohs(v4->sin_port) == allowed.port;
  }
  if (address->sa_family == AF_INET6 && allowed.address.family == IpAddress::Family::v6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::memcmp(&v6->sin6_addr, allowed.address.bytes.data(), 16) == 0 &&
           ntohs(v6->sin6_port) == allowed.port;
  }
  return false;
}

// The last line of defence: a socket is opened only towards an address the resolver gave, so a
// look-up made behind our back can never lead to a connection.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto& exchange = *static_cast<const Exchange*>(user);
  const auto* target = reinterpret_cast<const sockaddr*>(&address->addr);
  bool allowed =
      std::any_of(exchange.allowed_addresses.begin(), exchange.allowed_addresses.end(),
                  [&](const SocketAddress& entry) { return same_socket_address(entry, target); });
  if (!allowed)
    return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype, address->protocol);
}

std::string bracketed(const IpAddress& address) {
  return address.family == IpAddress::Family::v6 ? "[" + address.text() + "]" : address.text();
}

bool is_address_number(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return parse_ip_address(host).has_value();
}

// Entries that make libcurl use exactly the resolver's answer for `host`:`port`. A host that is
// an address number gets none: libcurl connects to that number without a look-up (and cannot
// read a pinned entry for an IPv6 number), and the socket check still holds it to the
// resolver's answer.
CurlList pinned_addresses(std::string_view host, std::uint16_t port,
                          const std::vector<SocketAddress>& addresses, bool& use_connect_to) {
  use_connect_to = false;
  if (is_address_number(host))
    return CurlList();
  bool same_port = std::all_of(addresses.begin(), addresses.end(),
                               [&](const SocketAddress& entry) { return entry.port == port; });
  use_connect_to = !same_port;
  std::vector<std::string> names{std::string(host)};
  // libcurl may look a name up without its final dot; pin that form too.
  if (host.size() > 1 && host.ends_with('.'))
    names.emplace_back(host.substr(0, host.size() - 1));
  curl_slist* list = nullptr;
  for (const std::string& name : names) {
    std::string entry;
    if (same_port) {
      entry = fmt::format("{}:{}:", name, port);
      for (size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0)
          entry.push_back(',');
        entry += bracketed(addresses[i].address);
      }
    } else {
      // Tests map a name to a server on another port; only one target can be named then.
      entry = fmt::format("{}:{}:{}:{}", name, port, bracketed(addresses.front().address),
                          addresses.front().port);
    }
    list = curl_slist_append(list, entry.c_str());
  }
  return CurlList(list);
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
  const Url& url = address.url;
  std::string host = url.hostname();
  std::uint16_t port = url.effective_port();
  auto resolved = options.resolver->resolve(host, port);
  if (!resolved)
    return std::unexpected(could_not_reach(resolved.error()));
  if (resolved->empty())
    return std::unexpected(could_not_reach(k_not_public_address));

  CurlHandle curl = platform::new_curl_handle();
  if (!curl)
    return std::unexpected(could_not_reach("the HTTP client could not be started"));

  Exchange exchange;
  exchange.curl = curl.get();
  exchange.allowed_addresses = *resolved;
  bool use_connect_to = false;
  CurlList pins = pinned_addresses(host, port, *resolved, use_connect_to);
  CurlList request_headers(curl_slist_append(nullptr, fmt::format("Accept: {}", k_accept).c_str()));
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::string href = address.href();
  std::string user_agent(k_user_agent);

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, href.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, k_connect_timeout_ms);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, k_request_timeout_ms);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request_headers.get());
  curl_easy_setopt(handle, use_connect_to ? CURLOPT_CONNECT_TO : CURLOPT_RESOLVE, pins.get());
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.test_certificate_authority) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, options.test_certificate_authority->c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());

  CURLcode result = curl_easy_perform(handle);
  auto failure_detail = [&] {
    std::string_view own(error_buffer.data());
    return std::string(own.empty() ? curl_easy_strerror(result) : own);
  };
  if (!exchange.headers_complete) {
    return std::unexpected(could_not_reach(result == CURLE_OK ? "no answer" : failure_detail()));
  }
  Answer answer;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  if (auto location = header_value(exchange, "location"))
    answer.location = std::string(*location);
  if (auto type = header_value(exchange, "content-type"))
    answer.content_type = std::string(*type);
  answer.body = std::move(exchange.body);
  if (result != CURLE_OK && !exchange.stopped_on_purpose)
    answer.read_failure = failure_detail();
  return answer;
}

}  // namespace

FetchOptions default_fetch_options() {
  return FetchOptions{std::make_shared<PublicOnlyResolver>(), std::nullopt};
}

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
      if (!answer->location) {
        return std::unexpected(std::string("the site redirected without saying where"));
      }
      auto target = parse_url(platform::lossy_utf8(*answer->location), &current.url);
      if (!target)
        return std::unexpected(std::string("the site redirected to a bad address"));
      auto next = validate_web_address(target->href());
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
