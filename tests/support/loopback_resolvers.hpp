#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/policy.hpp"

// The tests' way to the loopback servers past the address policy: test host names mapped to
// the servers, every other name through the production resolver over a look-up that answers
// the loopback address (as a hostile name server might), so the policy's refusal shows.

namespace pennowl::testing {

// Sends the test host names to the loopback servers: the https ports (443, 8443) to the HTTPS
// server and the http ports (80, 8080) to the HTTP one. Anything else is unknown.
class MappingResolver final : public web::Resolver {
 public:
  MappingResolver(std::vector<std::string> hosts, std::uint16_t http_port, std::uint16_t https_port)
      : hosts_(std::move(hosts)), http_port_(http_port), https_port_(https_port) {}

  std::expected<std::vector<web::SocketAddress>, std::string> resolve(
      std::string_view host, std::uint16_t port) const override {
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
      return std::unexpected("no test server for " + std::string(host));
    }
    std::uint16_t target = (port == 443 || port == 8443) ? https_port_ : http_port_;
    return std::vector<web::SocketAddress>{{*web::parse_ip_address("127.0.0.1"), target}};
  }

 private:
  std::vector<std::string> hosts_;
  std::uint16_t http_port_;
  std::uint16_t https_port_;
};

// A system look-up that answers the loopback address for every name, as a hostile name server
// might for a public-looking name.
class LoopbackLookup final : public web::SystemLookup {
 public:
  std::expected<std::vector<web::SocketAddress>, std::string> look_up(
      std::string_view, std::uint16_t port) const override {
    return std::vector<web::SocketAddress>{{*web::parse_ip_address("127.0.0.1"), port}};
  }
};

// The test hosts through the mapping, every other name through the production resolver over
// the loopback look-up.
class MixedResolver final : public web::Resolver {
 public:
  MixedResolver(std::shared_ptr<const web::Resolver> test_hosts)
      : test_hosts_(std::move(test_hosts)) {}
  std::expected<std::vector<web::SocketAddress>, std::string> resolve(
      std::string_view host, std::uint16_t port) const override {
    auto mapped = test_hosts_->resolve(host, port);
    if (mapped)
      return mapped;
    return production_.resolve(host, port);
  }

 private:
  std::shared_ptr<const web::Resolver> test_hosts_;
  web::PublicOnlyResolver production_{std::make_shared<LoopbackLookup>()};
};

}  // namespace pennowl::testing
