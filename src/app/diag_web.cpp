/*
 * Exposes web subsystem functions to diag, with small wrappers that shape their results as JSON or
 * text. The wrappers cover URL parsing into parts, address validation, IP checks, page text from
 * given bytes and search results from a given page. page_text can take its bytes as base64,
 * decoded here. search_results replaces fetching with a callback that answers the same body for
 * every address, and uses a clock that never waits.
 */
#include <optional>

#include "app/diag.hpp"
#include "web/fetch.hpp"
#include "web/page_text.hpp"
#include "web/policy.hpp"
#include "web/search.hpp"
#include "web/url.hpp"
#include "web/web.hpp"

namespace pennowl::app {

namespace {

using namespace pennowl::web;
using Answer = std::expected<Json, std::string>;

// A base, when given, is parsed first and its error returned; the input is then parsed against it,
// or alone when there is no base.
Answer url_parse(const std::string& input, const std::optional<std::string>& base_text) {
  std::optional<Url> base;
  if (base_text) {
    auto parsed_base = parse_url(*base_text);
    if (!parsed_base)
      return std::unexpected(parsed_base.error());
    base = std::move(*parsed_base);
  }
  auto url = parse_url(input, base ? &*base : nullptr);
  if (!url)
    return std::unexpected(url.error());
  Json object = Json::object();
  object["href"] = url->href();
  object["protocol"] = url->protocol();
  object["username"] = url->username();
  object["password"] = url->password();
  object["host"] = url->host();
  object["hostname"] = url->hostname();
  object["port"] = url->port();
  object["pathname"] = url->pathname();
  object["search"] = url->search();
  object["hash"] = url->hash();
  return object;
}

// Answers only the href of a valid address, or the validator's error text.
std::expected<std::string, std::string> validated_href(std::string_view text) {
  auto address = validate_web_address(text);
  if (!address)
    return std::unexpected(std::move(address.error()));
  return address->href();
}

// An IP address literal, possibly in brackets.
std::expected<bool, std::string> public_ip(std::string_view literal) {
  // Brackets are removed only as a pair, so "[::1]" is read as "::1" while a lone bracket is left
  // in the text.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  std::optional<IpAddress> address = parse_ip_address(literal);
  if (!address)
    return std::unexpected(std::string("that is not an IP address"));
  return is_public_ip(*address);
}

// Decodes standard base64, skipping whitespace; each '=' is counted and any alphabet character
// after one rejects the text. For example, "QQ==" works like this: Q is 16, two sixes make 12
// bits, and the byte (1040 >> 4) & 0xFF = 65 is emitted, leaving 4 bits. Padding is 2, so the
// answer is "A".
std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr std::string_view k_alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
      continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    size_t value = k_alphabet.find(c);
    if (value == std::string_view::npos || padding > 0)
      return std::nullopt;
    // Unsigned shifting drops old high bits, which does no harm because only the 8 bits just above
    // the pending ones are ever read.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Six or more leftover bits means a lone character in the last group, which cannot make a byte.
  if (padding > 2 || bits >= 6)
    return std::nullopt;
  return out;
}

// What the page reader gives for one answer from the address.
std::expected<std::string, std::string> page_text(const std::string& address_text,
                                                  const std::optional<std::string>& content_type,
                                                  std::string bytes,
                                                  const std::optional<std::string>& encoding) {
  // Only "base64" is accepted as an encoding; without one, the bytes are used as given.
  if (encoding) {
    if (*encoding != "base64")
      return std::unexpected(std::string("argument 4 must be \"base64\""));
    std::optional<std::string> decoded = decode_base64(bytes);
    if (!decoded)
      return std::unexpected(std::string("argument 3 is not valid base64"));
    bytes = std::move(*decoded);
  }
  auto address = validate_web_address(address_text);
  if (!address)
    return std::unexpected(address.error());
  auto page = page_from_answer(*address, content_type, bytes);
  if (!page)
    return std::unexpected(page.error());
  return text_of_page(*page);
}

// A clock whose sleeps return at once, so any wait web_search asks for ends immediately while now
// still reads the system clock.
class NoPause final : public platform::Clock {
 public:
  platform::TimePoint now() override { return platform::system_clock().now(); }
  void sleep_for(std::chrono::milliseconds) override {}
};

// The search's result text when both attempts get this results page.
std::expected<std::string, std::string> search_results(const std::string& query,
                                                       const std::string& body) {
  NoPause clock;
  return web_search(
      query,
      [&](const WebAddress& address) -> std::expected<FetchedPage, std::string> {
        // Every address fetched answers the same HTML body, whatever the search asks for.
        return FetchedPage{address, "text/html", body};
      },
      clock);
}

}  // namespace

std::vector<DiagFunction> web_diag_functions() {
  return {
      diag_function("url_parse", &url_parse),
      diag_function("validate_web_address", &validated_href),
      diag_function("address_key", &address_key),
      diag_function("is_trusted_site", &is_trusted_site),
      diag_function("is_public_ip", &public_ip),
      diag_function("extract_web_addresses", &extract_web_addresses),
      diag_function("has_ungrounded_numbers", &has_ungrounded_numbers),
      diag_function("page_text", &page_text),
      diag_function("search_results", &search_results),
  };
}

}  // namespace pennowl::app
