#include "web/fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unicode/ucnv.h>

#include <netinet/in.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/utf8.hpp"
#include "web/page_text.hpp"

namespace pennowl::web {

namespace {

constexpr long k_connect_timeout_ms = 8'000;
constexpr long k_request_timeout_ms = 20'000;
constexpr size_t k_detail_limit = 120;
// Browsers look for a meta charset declaration only this far into the document.
constexpr size_t k_meta_prescan_bytes = 1024;

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string cut_detail(std::string_view detail) {
  return std::string(platform::first_chars(platform::lossy_utf8(detail), k_detail_limit));
}

std::string could_not_reach(std::string_view detail) {
  return fmt::format("could not reach the site ({})", cut_detail(detail));
}

// ---- charset declarations ----

bool is_windows_1252_label(std::string_view label) {
  static constexpr std::array<std::string_view, 14> k_labels{
      "iso-8859-1", "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987",
      "latin1",     "l1",           "cp819",    "ibm819",     "csisolatin1",
      "iso-ir-100", "windows-1252", "cp1252",   "x-cp1252"};
  std::string lower = ascii_lower(trim_http_space(label));
  return std::find(k_labels.begin(), k_labels.end(), lower) != k_labels.end();
}

// The value after "charset" (any case), '=' and optional quotes, starting the search at `from`
// and not going past `end`.
std::optional<std::string_view> charset_value_after(std::string_view text, std::string_view key,
                                                    size_t from, size_t end) {
  std::string lower = ascii_lower(text.substr(0, end));
  for (size_t found = lower.find(key, from); found != std::string::npos;
       found = lower.find(key, found + 1)) {
    size_t position = found + key.size();
    while (position < end && (text[position] == ' ' || text[position] == '\t')) ++position;
    if (position >= end || text[position] != '=')
      continue;
    ++position;
    while (position < end && (text[position] == ' ' || text[position] == '\t')) ++position;
    char quote = 0;
    if (position < end && (text[position] == '"' || text[position] == '\'')) {
      quote = text[position++];
    }
    size_t value_end = position;
    while (value_end < end) {
      char c = text[value_end];
      if (quote != 0 ? c == quote
                     : (c == ';' || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '>' ||
                        c == '/' || c == '?')) {
        break;
      }
      ++value_end;
    }
    return text.substr(position, value_end - position);
  }
  return std::nullopt;
}

std::optional<std::string_view> content_type_charset(std::string_view content_type) {
  size_t semicolon = content_type.find(';');
  if (semicolon == std::string_view::npos)
    return std::nullopt;
  return charset_value_after(content_type, "charset", semicolon, content_type.size());
}

std::optional<std::string_view> xml_declaration_charset(std::string_view body) {
  if (!body.starts_with("<?xml"))
    return std::nullopt;
  size_t end = body.find("?>");
  if (end == std::string_view::npos)
    return std::nullopt;
  return charset_value_after(body, "encoding", 5, end);
}

std::optional<std::string_view> meta_charset(std::string_view body) {
  std::string_view head = body.substr(0, k_meta_prescan_bytes);
  std::string lower = ascii_lower(head);
  for (size_t meta = lower.find("<meta"); meta != std::string::npos;
       meta = lower.find("<meta", meta + 1)) {
    size_t end = lower.find('>', meta);
    if (end == std::string::npos)
      end = head.size();
    if (auto value = charset_value_after(head, "charset", meta, end))
      return value;
  }
  return std::nullopt;
}

bool declares_windows_1252(std::string_view bytes, std::optional<std::string_view> content_type) {
  // A byte-order mark says UTF-8 whatever else is declared, as in browsers.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return false;
  std::optional<std::string_view> label;
  if (content_type)
    label = content_type_charset(*content_type);
  if (!label)
    label = xml_declaration_charset(bytes);
  if (!label)
    label = meta_charset(bytes);
  return label && is_windows_1252_label(*label);
}

std::string windows_1252_to_utf8(std::string_view bytes) {
  // Every byte becomes at most three UTF-8 bytes.
  std::string out(bytes.size() * 3 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      ucnv_convert("UTF-8", "windows-1252", out.data(), static_cast<int32_t>(out.size()),
                   bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status))
    return platform::lossy_utf8(bytes);
  out.resize(static_cast<size_t>(length));
  return out;
}

// Most bodies are valid UTF-8 and mostly ASCII: check eight bytes at a time and copy them whole.
bool is_valid_utf8_quick(std::string_view bytes) {
  size_t position = 0;
  while (position < bytes.size()) {
    if (position + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + position, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        position += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[position]) < 0x80) {
      ++position;
    } else if (!platform::next_code_point(bytes, position)) {
      return false;
    }
  }
  return true;
}

std::string utf8_text(std::string_view bytes) {
  return is_valid_utf8_quick(bytes) ? std::string(bytes) : platform::lossy_utf8(bytes);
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
    if (equals_ignoring_case(key, name))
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
    exchange.headers.emplace_back(std::string(trim_http_space(line.substr(0, colon))),
                                  std::string(trim_http_space(line.substr(colon + 1))));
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

// Entries that make libcurl use exactly the resolver's answer for `host`:`port`.
CurlList pinned_addresses(std::string_view host, std::uint16_t port,
                          const std::vector<SocketAddress>& addresses, bool& use_connect_to) {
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
  return CurlList(list, &curl_slist_free_all);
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

  initialise_curl_once();
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl)
    return std::unexpected(could_not_reach("the HTTP client could not be started"));

  Exchange exchange;
  exchange.curl = curl.get();
  exchange.allowed_addresses = *resolved;
  bool use_connect_to = false;
  CurlList pins = pinned_addresses(host, port, *resolved, use_connect_to);
  CurlList request_headers(curl_slist_append(nullptr, fmt::format("Accept: {}", k_accept).c_str()),
                           &curl_slist_free_all);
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

std::string media_type_of(std::optional<std::string_view> content_type) {
  if (!content_type)
    return "text/plain";
  std::string_view type = content_type->substr(0, content_type->find(';'));
  return platform::to_lower(platform::lossy_utf8(type));
}

bool is_text_media_type(std::string_view media_type) {
  return media_type.empty() || media_type.starts_with("text/") ||
         media_type.find("xml") != std::string_view::npos ||
         media_type.find("json") != std::string_view::npos;
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  bytes = bytes.substr(0, k_body_limit);
  if (declares_windows_1252(bytes, content_type))
    return windows_1252_to_utf8(bytes);
  return utf8_text(bytes);
}

std::expected<FetchedPage, std::string> page_from_answer(
    const WebAddress& address, std::optional<std::string_view> content_type,
    std::string_view body) {
  std::string media_type = media_type_of(content_type);
  if (!is_text_media_type(media_type)) {
    return std::unexpected(
        fmt::format("that is not a text page ({}), so I cannot read it", media_type));
  }
  return FetchedPage{address, std::move(media_type), decode_body(body, content_type)};
}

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

std::expected<std::string, std::string> read_web_page(std::string_view address,
                                                      const FetchOptions& options) {
  auto valid = validate_web_address(address);
  if (!valid)
    return std::unexpected(valid.error());
  auto page = fetch_page(*valid, options);
  if (!page)
    return std::unexpected(page.error());
  return text_of_page(*page);
}

std::expected<std::string, std::string> read_web_page(std::string_view address) {
  return read_web_page(address, default_fetch_options());
}

}  // namespace pennowl::web
