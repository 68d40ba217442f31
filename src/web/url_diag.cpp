/*
 * Exposes URL and web-address helpers as named diagnostic functions that take a JSON argument
 * array and answer with JSON or an error string. Each handler reads its text arguments by position
 * through diag_text and passes any argument error straight back. It then calls one helper and
 * wraps the result. address_diag_functions pairs each handler with the name callers use.
 */
#include "web/url_diag.hpp"

#include "web/numbers.hpp"
#include "web/policy.hpp"
#include "web/url.hpp"

namespace pennowl::web {

namespace {

using core::diag_optional_text;
using core::diag_text;
using Answer = std::expected<Json, std::string>;

Answer url_parse(const Json& arguments) {
  auto input = diag_text(arguments, 0);
  if (!input)
    return std::unexpected(input.error());
  // The base is optional. When given, it is parsed on its own first, and a base that fails to
  // parse ends the call with that parser's error before the input is read.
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
  // The keys match the getter names of the WHATWG URL API that Url mirrors, so each value is that
  // getter's string.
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
  // Brackets around an IPv6 literal are stripped, so "[::1]" is read as "::1". A lone '[' or ']'
  // stays, and parse_ip_address sees it.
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

}  // namespace

// The names are the keys callers use. Several differ from the handler's own name, such as
// "is_public_ip" for public_ip and "validate_web_address" for validate.
std::vector<core::DiagFunction> address_diag_functions() {
  return {
      {"url_parse", url_parse},
      {"validate_web_address", validate},
      {"address_key", key},
      {"is_trusted_site", trusted},
      {"is_public_ip", public_ip},
      {"extract_web_addresses", extract},
      {"has_ungrounded_numbers", ungrounded},
  };
}

}  // namespace pennowl::web
