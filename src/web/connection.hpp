#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/curl.hpp"
#include "web/fetch_options.hpp"
#include "web/policy.hpp"

// What every HTTP request of the web subsystem has in common, whether it reads a page or
// downloads a file: the host resolved by the options' `Resolver` (never by libcurl itself),
// libcurl pinned to exactly those addresses and allowed to open sockets only towards them, no
// proxy, certificates checked; a redirect's target checked by the address policy again. The
// transfer itself is a platform::CurlTransfer.

namespace pennowl::web {

inline constexpr long k_connect_timeout_ms = 8'000;

// One request's way to its host. It must stay where it is (not be moved) from `apply` until
// the transfer has ended: libcurl asks it about every socket.
class PinnedRequest {
 public:
  // Resolves the address's host through the options' resolver; fails with the resolver's own
  // text (`k_not_public_address` when only private addresses were found).
  static std::expected<PinnedRequest, std::string> resolve(const WebAddress& address,
                                                           const FetchOptions& options);

  // Puts the address, the pinned host addresses and the fixed safety settings on the handle:
  // no redirects followed by libcurl, http and https only, no proxy, the connect limit,
  // certificates and host names checked, the user agent.
  void apply(CURL* handle) const;

 private:
  PinnedRequest() = default;
  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address);

  std::string href_;
  std::vector<SocketAddress> allowed_;
  platform::CurlList pins_;
  bool use_connect_to_ = false;
  std::optional<std::string> certificate_authority_;
};

// The next address of a redirect from `current`: the Location resolved against it and checked
// by `validate_web_address`. Fails with "the site redirected without saying where", "the site
// redirected to a bad address" or the policy's text.
std::expected<WebAddress, std::string> redirect_target(const WebAddress& current,
                                                       std::optional<std::string_view> location);

}  // namespace pennowl::web
