#include "web/connection.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/sockets.hpp"
#include "platform/utf8.hpp"

namespace pennowl::web {

namespace {

using platform::CurlList;

bool same_socket_address(const SocketAddress& allowed, const platform::IpEndpoint& target) {
  bool v4 = allowed.address.family == IpAddress::Family::v4;
  if (v4 != (target.family == platform::IpEndpoint::Family::v4) || allowed.port != target.port)
    return false;
  return std::memcmp(target.bytes.data(), allowed.address.bytes.data(), v4 ? 4 : 16) == 0;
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

}  // namespace

std::expected<PinnedRequest, std::string> PinnedRequest::resolve(const WebAddress& address,
                                                                 const FetchOptions& options) {
  const Url& url = address.url;
  std::string host = url.hostname();
  std::uint16_t port = url.effective_port();
  auto resolved = options.resolver->resolve(host, port);
  if (!resolved)
    return std::unexpected(resolved.error());
  if (resolved->empty())
    return std::unexpected(std::string(k_not_public_address));
  PinnedRequest request;
  request.href_ = address.href();
  request.allowed_ = std::move(*resolved);
  request.pins_ = pinned_addresses(host, port, request.allowed_, request.use_connect_to_);
  request.certificate_authority_ = options.test_certificate_authority;
  return request;
}

// The last line of defence: a socket is opened only towards an address the resolver gave, so a
// look-up made behind our back can never lead to a connection.
curl_socket_t PinnedRequest::open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto& request = *static_cast<const PinnedRequest*>(user);
  std::optional<platform::IpEndpoint> target =
      platform::endpoint_of_socket_address(&address->addr, address->addrlen);
  if (!target)
    return CURL_SOCKET_BAD;
  bool allowed =
      std::any_of(request.allowed_.begin(), request.allowed_.end(),
                  [&](const SocketAddress& entry) { return same_socket_address(entry, *target); });
  if (!allowed)
    return CURL_SOCKET_BAD;
  auto socket = platform::open_socket(address->family, address->socktype, address->protocol);
  if (!socket)
    return CURL_SOCKET_BAD;
  return static_cast<curl_socket_t>(socket->release());
}

void PinnedRequest::apply(CURL* handle) const {
  curl_easy_setopt(handle, CURLOPT_URL, href_.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, k_connect_timeout_ms);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(k_user_agent).c_str());
  curl_easy_setopt(handle, use_connect_to_ ? CURLOPT_CONNECT_TO : CURLOPT_RESOLVE, pins_.get());
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &PinnedRequest::open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (certificate_authority_) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, certificate_authority_->c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
}

std::expected<WebAddress, std::string> redirect_target(const WebAddress& current,
                                                       std::optional<std::string_view> location) {
  if (!location)
    return std::unexpected(std::string("the site redirected without saying where"));
  auto target = parse_url(platform::lossy_utf8(*location), &current.url);
  if (!target)
    return std::unexpected(std::string("the site redirected to a bad address"));
  return validate_web_address(target->href());
}

}  // namespace pennowl::web
