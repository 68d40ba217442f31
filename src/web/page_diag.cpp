/*
 * Gives two diag functions that run the page reader and the search on a supplied answer instead of
 * a fetch. page_text decodes an optional base64 body, validates the address, builds the page from
 * the answer and returns its text. search_results feeds the given results page to every fetch the
 * search makes, with a clock that never waits.
 */
#include "web/page_diag.hpp"

#include <array>
#include <optional>

#include "web/fetch.hpp"
#include "web/page_text.hpp"
#include "web/search.hpp"

namespace pennowl::web {

namespace {

using core::diag_optional_text;
using core::diag_text;
using Answer = std::expected<Json, std::string>;

std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr std::string_view k_alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Each alphabet character adds six bits; once eight or more are held, the top eight become a
  // byte. For "TWE=", T and W (19, 22) give 0x4D with 4 bits left, and E (4) gives 0x61 with 2
  // bits left.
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
    // Any letter after an '=' rejects the text, so padding can only come at the end.
    if (value == std::string_view::npos || padding > 0)
      return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Six or more leftover bits mean a lone final character, which cannot complete a byte.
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
  // Argument messages count from 1, while diag_text indexes from 0.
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

// sleep_for returns at once, so any waits the search asks for cost no time; now() still reads the
// system clock.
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
  // Every fetch, whatever its address, answers with this body as HTML, so each attempt gets the
  // same results page.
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

std::vector<core::DiagFunction> page_diag_functions() {
  return {{"page_text", &page_text}, {"search_results", &search_results}};
}

}  // namespace pennowl::web
