#include <optional>

#include "app/diag.hpp"
#include "web/fetch.hpp"
#include "web/numbers.hpp"
#include "web/page_text.hpp"
#include "web/policy.hpp"
#include "web/search.hpp"
#include "web/url.hpp"

namespace pennowl::app {

namespace {

using namespace pennowl::web;
using Answer = std::expected<Json, std::string>;

Answer url_parse(const Json& arguments) {
  auto input = diag_text(arguments, 0);
  if (!input)
    return std::unexpected(input.error());
  auto base_text = diag_optional_text(arguments, 1);
  if (!base_text)
    return std::unexpected(base_text.error());
  std::optional<Url> base;
  if (*base_text) {
    auto parsed_base = parse_url(**base_text);
    if (!parsed_base)
      return std::unexpected(parsed_base.error());
    base = std::move(*parsed_base);
  }
  auto url = parse_url(*input, base ? &*base : nullptr);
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

Answer validate(const Json& arguments) {
  auto text = diag_text(arguments, 0);
  if (!text)
    return std::unexpected(text.error());
  auto address = validate_web_address(*text);
  if (!address)
    return std::unexpected(address.error());
  return Json(address->href());
}

Answer key(const Json& arguments) {
  auto text = diag_text(arguments, 0);
  if (!text)
    return std::unexpected(text.error());
  return Json(address_key(*text));
}

Answer trusted(const Json& arguments) {
  auto text = diag_text(arguments, 0);
  if (!text)
    return std::unexpected(text.error());
  return Json(is_trusted_site(*text));
}

Answer public_ip(const Json& arguments) {
  auto text = diag_text(arguments, 0);
  if (!text)
    return std::unexpected(text.error());
  std::string_view literal = *text;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  std::optional<IpAddress> address = parse_ip_address(literal);
  if (!address)
    return std::unexpected(std::string("that is not an IP address"));
  return Json(is_public_ip(*address));
}

Answer extract(const Json& arguments) {
  auto text = diag_text(arguments, 0);
  if (!text)
    return std::unexpected(text.error());
  return Json(extract_web_addresses(*text));
}

Answer ungrounded(const Json& arguments) {
  auto reply = diag_text(arguments, 0);
  if (!reply)
    return std::unexpected(reply.error());
  auto web_text = diag_text(arguments, 1);
  if (!web_text)
    return std::unexpected(web_text.error());
  return Json(has_ungrounded_numbers(*reply, *web_text));
}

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
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (padding > 2 || bits >= 6)
    return std::nullopt;
  return out;
}

// What the page reader gives for one answer from the address.
Answer page_text(const Json& arguments) {
  auto address_text = diag_text(arguments, 0);
  if (!address_text)
    return std::unexpected(address_text.error());
  auto content_type = diag_optional_text(arguments, 1);
  if (!content_type)
    return std::unexpected(content_type.error());
  auto body = diag_text(arguments, 2);
  if (!body)
    return std::unexpected(body.error());
  auto encoding = diag_optional_text(arguments, 3);
  if (!encoding)
    return std::unexpected(encoding.error());
  std::string bytes = std::move(*body);
  if (*encoding) {
    if (**encoding != "base64")
      return std::unexpected(std::string("argument 4 must be \"base64\""));
    std::optional<std::string> decoded = decode_base64(bytes);
    if (!decoded)
      return std::unexpected(std::string("argument 3 is not valid base64"));
    bytes = std::move(*decoded);
  }
  auto address = validate_web_address(*address_text);
  if (!address)
    return std::unexpected(address.error());
  auto page = page_from_answer(*address, *content_type, bytes);
  if (!page)
    return std::unexpected(page.error());
  auto text = text_of_page(*page);
  if (!text)
    return std::unexpected(text.error());
  return Json(*text);
}

class NoPause final : public platform::Clock {
 public:
  platform::TimePoint now() override { return platform::system_clock().now(); }
  void sleep_for(std::chrono::milliseconds) override {}
};

// The search's result text when both attempts get this results page.
Answer search_results(const Json& arguments) {
  auto query = diag_text(arguments, 0);
  if (!query)
    return std::unexpected(query.error());
  auto body = diag_text(arguments, 1);
  if (!body)
    return std::unexpected(body.error());
  NoPause clock;
  auto text = web_search(
      *query,
      [&](const WebAddress& address) -> std::expected<FetchedPage, std::string> {
        return FetchedPage{address, "text/html", *body};
      },
      clock);
  if (!text)
    return std::unexpected(text.error());
  return Json(*text);
}

}  // namespace

std::vector<DiagFunction> web_diag_functions() {
  return {
      {"url_parse", url_parse},
      {"validate_web_address", validate},
      {"address_key", key},
      {"is_trusted_site", trusted},
      {"is_public_ip", public_ip},
      {"extract_web_addresses", extract},
      {"has_ungrounded_numbers", ungrounded},
      {"page_text", page_text},
      {"search_results", search_results},
  };
}

}  // namespace pennowl::app
