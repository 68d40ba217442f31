/*
 * Fuzzes the URL parser, the web-address policy and the address extractor with 5000 random texts
 * built from URL fragments, checking properties instead of exact results. A parse must reparse
 * from its href to the same href, and an accepted address must validate again unchanged with the
 * same address_key. Extracted addresses must come from the text, and the fixed seed repeats the
 * same texts on each run.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/utf8.hpp"
#include "web/policy.hpp"
#include "web/url.hpp"
#include "web/web.hpp"

namespace pennowl::web {
namespace {

// Random texts built from the pieces URLs are made of, including the awkward ones.
std::string random_text(std::mt19937& random) {
  static const char* const k_pieces[] = {
      "http", "https", "file",      "sc",          ":",   "/",   "//", "\\",   "?",
      "#",    "@",     ":",         "[",           "]",   "::",  "1",  "0x",   "255",
      ".",    "..",    "%",         "%2e",         "%41", "%zz", "a",  "Z",    "xn--",
      "ß",    "ü",     "\u200D",    "\u3002",      " ",   "\t",  "\n", "\x01", "\x7f",
      "\xff", "\xc3",  "localhost", "example.org", "C:",  "|",   "'",  "<",    ">",
      "\"",   "€",     "$",         "°",           "%",   "9",
  };
  std::uniform_int_distribution<size_t> piece(0, std::size(k_pieces) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  std::string text;
  // Pieces join without separators, so "/" then "/" makes "//" and "%" then "255" makes "%25".
  for (int i = length(random); i > 0; --i) text += k_pieces[piece(random)];
  return text;
}

TEST(UrlProperties, SerialisationIsStableAndPolicyIsIdempotent) {
  std::mt19937 random(20261213);
  auto base = parse_url("https://user@example.org:8080/a/b?q#f");
  ASSERT_TRUE(base.has_value());
  int parsed = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string input = random_text(random);
    SCOPED_TRACE(input);
    // Each text is tried once with no base and once against the fixed base.
    for (const Url* with_base : std::initializer_list<const Url*>{nullptr, &*base}) {
      auto url = parse_url(input, with_base);
      if (!url)
        continue;
      ++parsed;
      // No base is given here, so href must already be absolute.
      auto again = parse_url(url->href());
      ASSERT_TRUE(again.has_value()) << url->href();
      EXPECT_EQ(again->href(), url->href());
    }
    if (auto address = validate_web_address(input)) {
      auto again = validate_web_address(address->href());
      ASSERT_TRUE(again.has_value()) << address->href() << ": " << again.error();
      EXPECT_EQ(again->href(), address->href());
      EXPECT_EQ(address_key(address->href()), address_key(again->href()));
    }
    // Whatever is extracted was written in the text (invalid bytes read as U+FFFD).
    std::string readable = platform::lossy_utf8(input);
    for (const std::string& found : extract_web_addresses(input)) {
      EXPECT_NE(readable.find(found.substr(found.find("://") + 3)), std::string::npos) << found;
    }
    has_ungrounded_numbers(input, input);
  }
  // Counts successes from both base modes, so up to 10000 attempts feed this total.
  EXPECT_GT(parsed, 500);  // the generator must reach the parser's success paths
}

}  // namespace
}  // namespace pennowl::web
