#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/url_host.hpp"

// A URL parser and serialiser that follow the WHATWG URL Standard
// (https://url.spec.whatwg.org/). The host parser and the IP address type are in url_host.hpp.

namespace pennowl::web {

// The components of a parsed URL, as the URL Standard names them.
struct UrlRecord {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised: domain, dotted IPv4, "[v6]", opaque host or ""
  std::optional<std::uint16_t> port;  // absent when it equals the scheme's default
  // The path is either a list of segments or, for URLs such as "mailto:x", one opaque string.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

struct Url {
  UrlRecord record;

  bool is_special() const;
  bool has_opaque_path() const { return record.opaque_path.has_value(); }
  // The port in use: the explicit one, else the scheme's default (0 when there is neither).
  std::uint16_t effective_port() const;

  // The serialisation and the getters of the WHATWG URL API, with the same names and results.
  std::string href() const;
  std::string protocol() const;  // "https:"
  std::string username() const;
  std::string password() const;
  std::string host() const;      // host with ":port" when there is a port
  std::string hostname() const;  // host without port ("" when none)
  std::string port() const;      // "" or the decimal port
  std::string pathname() const;
  std::string search() const;  // "" or "?query" (also "" for an empty query)
  std::string hash() const;    // "" or "#fragment" (also "" for an empty fragment)
};

// The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21), if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The basic URL parser (https://url.spec.whatwg.org/#concept-basic-url-parser) without a state
// override. The error is always "failure".
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace pennowl::web
