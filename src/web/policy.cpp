#include "web/policy.hpp"

#include <algorithm>
#include <array>

#include "platform/utf8.hpp"
#include "platform/white_space.hpp"

namespace pennowl::web {

namespace {

constexpr std::array<std::string_view, 4> k_local_suffixes = {".local", ".internal", ".localdomain",
                                                              ".lan"};

bool in_v4_block(std::uint32_t value, std::uint32_t network, int prefix_length) {
  std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
  return (value & mask) == network;
}

bool is_public_v4(std::uint32_t value) {
  struct Block {
    std::uint32_t network;
    int prefix_length;
  };
  static constexpr Block k_not_public[] = {
      {0x00000000, 8},   // 0.0.0.0/8
      {0x0A000000, 8},   // 10.0.0.0/8
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0x64400000, 10},  // 100.64.0.0/10
      {0xC0000200, 24},  // 192.0.2.0/24
      {0xC6336400, 24},  // 198.51.100.0/24
      {0xCB007100, 24},  // 203.0.113.0/24
      {0xE0000000, 4},   // 224.0.0.0/4
      {0xF0000000, 4},   // 240.0.0.0/4
  };
  // Any matching block makes the address not public; only an address outside all of them is
  // public.
  for (const Block& block : k_not_public) {
    if (in_v4_block(value, block.network, block.prefix_length))
      return false;
  }
  return true;
}

bool all_zero(const std::array<std::uint8_t, 16>& bytes, size_t from, size_t to) {
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                     bytes.begin() + static_cast<std::ptrdiff_t>(to),
                     [](auto b) { return b == 0; });
}

bool has_prefix(const std::array<std::uint8_t, 16>& bytes,
                std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool is_public_v4_at(const std::array<std::uint8_t, 16>& bytes, size_t offset) {
  // Reads the four bytes from `offset` as an IPv4 address, e.g. bytes 2 to 5 for 6to4, where
  // 2002:0a00:0001:: holds 10.0.0.1.
  return is_public_v4(IpAddress{
      IpAddress::Family::v4,
      {bytes[offset], bytes[offset + 1], bytes[offset + 2],
       bytes[offset + 3]}}.v4_value());
}

// The IPv4 address an IPv6 address hands traffic on to, as the byte offset where it sits:
// IPv4-mapped (::ffff:0:0/96), NAT64 through the well-known prefix (64:ff9b::/96) or a local one
// in its /96 form (64:ff9b:1::/48 with zeros up to the last 32 bits), and 6to4 (2002::/16).
std::optional<size_t> embedded_v4_offset(const std::array<std::uint8_t, 16>& bytes) {
  if (all_zero(bytes, 0, 10) && bytes[10] == 0xff && bytes[11] == 0xff)
    return 12;
  if (has_prefix(bytes, {0x00, 0x64, 0xff, 0x9b}) && all_zero(bytes, 4, 12))
    return 12;
  if (has_prefix(bytes, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}) && all_zero(bytes, 6, 12))
    return 12;
  if (has_prefix(bytes, {0x20, 0x02}))
    return 2;
  return std::nullopt;
}

using platform::ascii_lower;

// Addresses are often written in quotes or angle brackets; those, the white space around them
// and control characters are not part of the address, in whatever order they come. (The URL
// parser drops controls at the ends anyway, which would uncover a quote, so an accepted address
// would not read back to itself.)
std::string strip_address_wrapping(std::string_view input) {
  std::string text = platform::lossy_utf8(input);
  std::string_view view = platform::trim(text);
  auto is_wrapping = [](char c) {
    return c == '"' || c == '\'' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20;
  };
  // Repeats until a pass removes nothing, since trimming white space can uncover another quote and
  // the reverse; `before` starts one past the size so the first pass always runs. Example: a
  // quoted, bracketed address with spaces around it loses the spaces, then the quotes, then the
  // brackets.
  for (size_t before = view.size() + 1; view.size() != before;) {
    before = view.size();
    while (!view.empty() && is_wrapping(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_wrapping(view.back())) view.remove_suffix(1);
    view = platform::trim(view);
  }
  return std::string(view);
}

}  // namespace

bool is_public_ip(const IpAddress& address) {
  if (address.family == IpAddress::Family::v4)
    return is_public_v4(address.v4_value());
  const std::array<std::uint8_t, 16>& bytes = address.bytes;
  if (std::optional<size_t> offset = embedded_v4_offset(bytes))
    return is_public_v4_at(bytes, *offset);
  // A local NAT64 prefix in any other form: where its IPv4 address sits cannot be told.
  if (has_prefix(bytes, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}))
    return false;
  if (all_zero(bytes, 0, 15) && (bytes[15] == 0 || bytes[15] == 1))
    return false;  // :: and ::1
  if ((bytes[0] & 0xfe) == 0xfc)
    return false;  // fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0x80) == 0x80)
    return false;  // fe80::/10 link-local and fec0::/10 site-local (deprecated)
  if (bytes[0] == 0xff)
    return false;  // ff00::/8
  return true;
}

std::expected<WebAddress, std::string> validate_web_address(std::string_view input) {
  std::string text = strip_address_wrapping(input);
  // The limit counts characters as `count_chars` does, not bytes, and applies after the wrapping
  // is stripped.
  if (text.empty() || platform::count_chars(text) > 2000) {
    return std::unexpected(std::string("that web address is empty or too long"));
  }
  if (text.find("://") == std::string::npos) {
    if (text.find(':') != std::string::npos && text.find('.') == std::string::npos) {
      return std::unexpected(std::string("only normal web addresses (http or https) are allowed"));
    }
    text.insert(0, "https://");
  }
  std::expected<Url, std::string> url = parse_url(text);
  if (!url)
    return std::unexpected(std::string("that does not look like a web address"));
  const UrlRecord& record = url->record;
  if (record.scheme != "http" && record.scheme != "https") {
    return std::unexpected(std::string("only normal web addresses (http or https) are allowed"));
  }
  if (!record.username.empty() || !record.password.empty()) {
    return std::unexpected(std::string("web addresses with a login in them are not allowed"));
  }
  if (!record.host || record.host->empty()) {
    return std::unexpected(std::string("that web address has no site name"));
  }
  // The host checked is the parsed one, as the parser serialises it, not the text as typed.
  if (is_local_host(*record.host))
    return std::unexpected(std::string("that is not a public website"));
  // A port the parser leaves unset passes; a written port must be one of 80, 443, 8080 or 8443.
  if (record.port && *record.port != 80 && *record.port != 443 && *record.port != 8080 &&
      *record.port != 8443) {
    return std::unexpected(
        std::string("that web address uses an unusual port, which is not allowed"));
  }
  return WebAddress{std::move(*url)};
}

bool is_local_host(std::string_view host) {
  std::string name = ascii_lower(host);
  if (name == "localhost")
    return true;
  for (std::string_view suffix : k_local_suffixes) {
    if (name.ends_with(suffix))
      return true;
  }
  std::string_view literal = name;
  // Brackets are stripped from both ends so a serialised IPv6 host such as "[fe80::1]" parses as
  // an address literal; a name that is no literal and has no local suffix counts as not local.
  while (!literal.empty() && (literal.front() == '[' || literal.front() == ']')) {
    literal.remove_prefix(1);
  }
  while (!literal.empty() && (literal.back() == '[' || literal.back() == ']')) {
    literal.remove_suffix(1);
  }
  std::optional<IpAddress> address = parse_ip_address(literal);
  return address && !is_public_ip(*address);
}

std::string with_https_prefix(std::string_view text) {
  if (text.find("://") != std::string_view::npos)
    return std::string(text);
  return "https://" + std::string(text);
}

std::string address_key(std::string_view input) {
  std::string text = with_https_prefix(strip_address_wrapping(input));
  std::expected<Url, std::string> url = parse_url(text);
  if (!url)
    return platform::to_lower(text);
  std::string key = ascii_lower(url->hostname());
  std::string path = url->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  key += path;
  if (url->record.query)
    key += "?" + *url->record.query;
  return key;
}

}  // namespace pennowl::web
