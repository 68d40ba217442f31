#include "web/policy.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "web/pattern_occurrences.hpp"

namespace pennowl::web {

namespace {

// Registrable domains of well-known reference, news, science and documentation sites; any name
// below one of them counts too.
constexpr std::array<std::string_view, 18> k_trusted_sites = {
    "wikipedia.org",          // the free encyclopedia
    "wikimedia.org",          // its foundation
    "wiktionary.org",         // its dictionary
    "britannica.com",         // a commercial reference encyclopedia
    "bbc.co.uk",              // a United Kingdom public broadcaster
    "bbc.com",                // the same broadcaster's international domain
    "npr.org",                // a United States public radio network
    "reuters.com",            // a news agency
    "apnews.com",             // a news agency
    "weather.gov",            // the national weather service
    "noaa.gov",               // the oceanic and atmospheric administration
    "nasa.gov",               // the space agency
    "nih.gov",                // the national health institutes
    "arxiv.org",              // a preprint archive
    "python.org",             // a programming language's home
    "rust-lang.org",          // a programming language's home
    "developer.mozilla.org",  // a browser maker's web developer reference
    "plato.stanford.edu",     // a university-hosted encyclopedia of philosophy
};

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

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

using platform::ascii_lower;

std::string valid_text(std::string_view text) {
  return platform::is_valid_utf8(text) ? std::string(text) : platform::lossy_utf8(text);
}

std::string trim_white_space(std::string_view input) {
  return std::string(platform::trim(valid_text(input)));
}

// Addresses are often written in quotes or angle brackets; those, the white space around them
// and control characters are not part of the address, in whatever order they come. (The URL
// parser drops controls at the ends anyway, which would uncover a quote, so an accepted address
// would not read back to itself.)
std::string strip_address_wrapping(std::string_view input) {
  std::string text = trim_white_space(input);
  std::string_view view = text;
  auto is_wrapping = [](char c) {
    return c == '"' || c == '\'' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20;
  };
  for (size_t before = view.size() + 1; view.size() != before;) {
    before = view.size();
    while (!view.empty() && is_wrapping(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_wrapping(view.back())) view.remove_suffix(1);
    view = platform::trim(view);
  }
  return std::string(view);
}

std::string with_https_prefix(std::string_view text) {
  if (text.find("://") != std::string_view::npos)
    return std::string(text);
  return "https://" + std::string(text);
}

bool is_word_character(char32_t c) {
  UChar32 code_point = static_cast<UChar32>(c);
  int category_mask = U_GET_GC_MASK(code_point);
  return u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC) ||
         (category_mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(code_point, UCHAR_JOIN_CONTROL);
}

// A one-byte-per-character stand-in for a text, so that the ASCII-only word boundaries and case
// folding of RE2 behave as their Unicode forms would on the original: other word characters
// become '_', other white space ' ', everything else '~'. The two letters that fold to ASCII
// letters (long s and the Kelvin sign) keep their ASCII partner.
struct AsciiShadow {
  std::string text;
  std::vector<size_t> offsets;  // byte offset in the original of each character, plus the end
};

AsciiShadow ascii_shadow(std::string_view original) {
  AsciiShadow shadow;
  shadow.text.reserve(original.size());
  shadow.offsets.reserve(original.size() + 1);
  size_t position = 0;
  while (position < original.size()) {
    shadow.offsets.push_back(position);
    char32_t c = platform::next_code_point(original, position).value_or(U'\uFFFD');
    char stand_in = '~';
    if (c < 0x80) {
      stand_in = static_cast<char>(c);
    } else if (c == 0x017F) {
      stand_in = 's';
    } else if (c == 0x212A) {
      stand_in = 'k';
    } else if (platform::is_white_space(c)) {
      stand_in = ' ';
    } else if (is_word_character(c)) {
      stand_in = '_';
    }
    shadow.text.push_back(stand_in);
  }
  shadow.offsets.push_back(original.size());
  return shadow;
}

std::string_view trim_trailing(std::string_view text, std::string_view characters) {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::vector<std::string> extract_web_addresses(std::string_view input) {
  // Both patterns run on the ASCII stand-in text, where a space class of ASCII characters covers
  // all white space.
  static const RE2 k_full_address(R"((https?://[^\t-\r <>"')\]]+))");
  static const RE2 k_bare_name(
      R"((?i)(\b(?:[a-z0-9-]+\.)+(?:com|org|net|gov|edu|io|co|uk|info|us|news|tv)\b(?:/[^\t-\r <>]*)?))");
  std::string text = valid_text(input);
  AsciiShadow shadow = ascii_shadow(text);
  auto original_of = [&](re2::StringPiece match) {
    size_t first = static_cast<size_t>(match.data() - shadow.text.data());
    size_t last = first + match.size();
    return std::string_view(text).substr(shadow.offsets[first],
                                         shadow.offsets[last] - shadow.offsets[first]);
  };

  std::vector<std::string> found;
  re2::StringPiece rest(shadow.text);
  re2::StringPiece match;
  while (RE2::FindAndConsume(&rest, k_full_address, &match)) {
    found.emplace_back(trim_trailing(original_of(match), ".,:;"));
  }
  std::vector<std::string_view> names;
  rest = re2::StringPiece(shadow.text);
  while (RE2::FindAndConsume(&rest, k_bare_name, &match)) {
    names.push_back(trim_trailing(original_of(match), ".,;"));
  }
  // A bare name is left out when an entry already listed holds it. Rather than searching every
  // entry for every name, every entry is scanned once for all the names together.
  detail::PatternOccurrences listed(names);
  for (const std::string& address : found) listed.scan(address);
  for (size_t i = 0; i < names.size(); ++i) {
    if (listed.occurred(i))
      continue;
    found.push_back("https://" + std::string(names[i]));
    listed.scan(found.back());
  }
  return found;
}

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
  std::string host = ascii_lower(*record.host);
  bool local_name = host == "localhost";
  for (std::string_view suffix : k_local_suffixes)
    local_name = local_name || ends_with(host, suffix);
  if (local_name)
    return std::unexpected(std::string("that is not a public website"));
  std::string_view literal = host;
  while (!literal.empty() && (literal.front() == '[' || literal.front() == ']')) {
    literal.remove_prefix(1);
  }
  while (!literal.empty() && (literal.back() == '[' || literal.back() == ']')) {
    literal.remove_suffix(1);
  }
  std::optional<IpAddress> address = parse_ip_address(literal);
  if (address && !is_public_ip(*address)) {
    return std::unexpected(std::string("that is not a public website"));
  }
  if (record.port && *record.port != 80 && *record.port != 443 && *record.port != 8080 &&
      *record.port != 8443) {
    return std::unexpected(
        std::string("that web address uses an unusual port, which is not allowed"));
  }
  return WebAddress{std::move(*url)};
}

bool is_trusted_site(std::string_view input) {
  std::string text = with_https_prefix(trim_white_space(input));
  std::expected<Url, std::string> url = parse_url(text);
  if (!url)
    return false;
  std::string host = ascii_lower(url->hostname());
  for (std::string_view site : k_trusted_sites) {
    if (host == site)
      return true;
    if (host.size() > site.size() && ends_with(host, site) &&
        host[host.size() - site.size() - 1] == '.') {
      return true;
    }
  }
  return false;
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

bool is_allowed_address(std::string_view text, const std::vector<std::string>& allowed) {
  std::string key = address_key(text);
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& entry) { return address_key(entry) == key; });
}

}  // namespace pennowl::web
