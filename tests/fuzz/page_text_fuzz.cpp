// The page reader on any fetched answer, taken the way the fetch takes it: the body decoded by
// its declared charset, then read as HTML, as a feed or as plain text. Nothing may crash, and the
// text the companion reads is valid UTF-8 within its limit. The first byte picks the
// Content-Type header the answer arrived with.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/utf8.hpp"
#include "web/fetch.hpp"
#include "web/page_text.hpp"

using namespace pennowl;
using pennowl::fuzz::check;

namespace {

// A text cut at its limit ends with this line, which is not counted.
constexpr std::string_view k_trim_marker = "\n[...the page continues; trimmed]";

bool keeps_limit(std::string_view text, std::size_t limit) {
  if (text.ends_with(k_trim_marker))
    text.remove_suffix(k_trim_marker.size());
  return platform::count_chars(text) <= limit;
}

void check_text(std::string_view text, std::size_t limit) {
  check(platform::is_valid_utf8(text), "the text is valid UTF-8");
  check(keeps_limit(text, limit), "the text keeps its limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::optional<std::string_view> k_content_types[] = {
      "text/html; charset=utf-8",
      "application/rss+xml",
      "text/plain",
      "application/atom+xml; charset=ISO-8859-1",
      std::nullopt,
      "text/html; charset=windows-1252",
  };
  static const web::WebAddress k_address{*web::parse_url("https://news.example.org/dir/page")};
  if (size == 0)
    return 0;
  std::optional<std::string_view> content_type =
      k_content_types[data[0] % std::size(k_content_types)];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto page = web::page_from_answer(k_address, content_type, body);
  if (!page)
    return 0;
  check(platform::is_valid_utf8(page->body), "a decoded body is valid UTF-8");
  check_text(web::html_page_text(page->body, k_address.url), web::k_page_text_limit);
  if (auto feed = web::feed_text(page->body))
    check_text(*feed, web::k_feed_text_limit);
  if (auto text = web::text_of_page(*page))
    check(text->starts_with("Page: https://news.example.org/dir/page\n"), "the page is named");
  return 0;
}
