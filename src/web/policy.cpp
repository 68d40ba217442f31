#include "web/policy.hpp"

namespace pennowl::web {

// FIXME: policy in progress; these stubs only let dependent code compile.
std::expected<WebAddress, std::string> validate_web_address(std::string_view) {
  return std::unexpected(std::string("that does not look like a web address"));
}
bool is_public_ip(const IpAddress&) {
  return false;
}
bool is_trusted_site(std::string_view) {
  return false;
}
std::string address_key(std::string_view text) {
  return std::string(text);
}
bool is_allowed_address(std::string_view, const std::vector<std::string>&) {
  return false;
}
std::vector<std::string> extract_web_addresses(std::string_view) {
  return {};
}

std::expected<std::vector<SocketAddress>, std::string> OsLookup::look_up(std::string_view,
                                                                         std::uint16_t) const {
  return std::unexpected(std::string("not built yet"));
}

PublicOnlyResolver::PublicOnlyResolver() : lookup_(std::make_shared<OsLookup>()) {}
PublicOnlyResolver::PublicOnlyResolver(std::shared_ptr<const SystemLookup> lookup)
    : lookup_(std::move(lookup)) {}

std::expected<std::vector<SocketAddress>, std::string> PublicOnlyResolver::resolve(
    std::string_view, std::uint16_t) const {
  return std::unexpected(std::string(k_not_public_address));
}

}  // namespace pennowl::web
