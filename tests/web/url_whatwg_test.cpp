#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include "core/json.hpp"
#include "platform/utf8.hpp"
#include "test_data.hpp"
#include "web/url.hpp"

namespace pennowl::web {
namespace {

Json load_vectors(const std::string& name) {
  std::string text = testing::read_test_data("url/" + name);
  if (text.empty())
    return Json::array();
  // The IDNA vectors hold lone UTF-16 surrogates, which a browser turns into U+FFFD before
  // parsing, as the JSON reader does.
  return parse_json(text).value();
}

// No case of this file depends on a Unicode version newer than this machine's ICU 72: its
// non-ASCII hosts use only characters whose UTS 46 status has been stable since Unicode 15.0,
// and ASCII hosts are only lower-cased. So every case runs, without exceptions.
TEST(UrlWhatwgVectors, EveryCaseParsesAsExpected) {
  Json vectors = load_vectors("urltestdata.json");
  ASSERT_TRUE(vectors.is_array());
  int cases = 0;
  for (const Json& entry : vectors) {
    if (!entry.is_object())
      continue;
    ++cases;
    std::string input = entry["input"].get<std::string>();
    SCOPED_TRACE("input: " + input);
    std::optional<Url> base;
    if (entry["base"].is_string()) {
      auto parsed_base = parse_url(entry["base"].get<std::string>());
      ASSERT_TRUE(parsed_base.has_value()) << "base " << entry["base"];
      base = *parsed_base;
    }
    auto url = parse_url(input, base ? &*base : nullptr);
    if (entry.contains("failure")) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
      if (!url) {
        EXPECT_EQ(url.error(), "failure");
      }
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed to parse, expected " << entry["href"];
      continue;
    }
    EXPECT_EQ(url->href(), entry["href"].get<std::string>());
    EXPECT_EQ(url->protocol(), entry["protocol"].get<std::string>());
    EXPECT_EQ(url->username(), entry["username"].get<std::string>());
    EXPECT_EQ(url->password(), entry["password"].get<std::string>());
    EXPECT_EQ(url->host(), entry["host"].get<std::string>());
    EXPECT_EQ(url->hostname(), entry["hostname"].get<std::string>());
    EXPECT_EQ(url->port(), entry["port"].get<std::string>());
    EXPECT_EQ(url->pathname(), entry["pathname"].get<std::string>());
    EXPECT_EQ(url->search(), entry["search"].get<std::string>());
    EXPECT_EQ(url->hash(), entry["hash"].get<std::string>());
    // The serialisation reads back as the same URL.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
  EXPECT_EQ(cases, 891);
}

struct NewerIdnaRange {
  char32_t first;
  char32_t last;
  const char* reason;
};

// The IDNA vectors follow a later Unicode version than this machine's ICU (Unicode 15.0). Inputs
// holding one of these code points have a different UTS 46 status there.
constexpr NewerIdnaRange k_newer_idna_ranges[] = {
    {0x10A0, 0x10C5, "Georgian capitals: disallowed before, mapped to small letters since 15.1"},
    {0x10C7, 0x10C7, "Georgian capital: disallowed before, mapped since 15.1"},
    {0x10CD, 0x10CD, "Georgian capital: disallowed before, mapped since 15.1"},
    {0x1E9E, 0x1E9E, "capital sharp s: mapped to \"ss\" before, to U+00DF since 15.1"},
    {0x2F868, 0x2F868, "CJK compatibility ideograph: disallowed before, mapped since 15.1"},
    {0x2F874, 0x2F874, "CJK compatibility ideograph: disallowed before, mapped since 15.1"},
    {0x2F91F, 0x2F91F, "CJK compatibility ideograph: disallowed before, mapped since 15.1"},
    {0x2F95F, 0x2F95F, "CJK compatibility ideograph: disallowed before, mapped since 15.1"},
    {0x2F9BF, 0x2F9BF, "CJK compatibility ideograph: disallowed before, mapped since 15.1"},
    {0x04C0, 0x04C0, "Cyrillic palochka: disallowed before, mapped since 16.0"},
    {0x2132, 0x2132, "turned capital F: disallowed before, mapped since 16.0"},
    {0x2183, 0x2183, "reversed capital C: disallowed before, mapped since 16.0"},
    {0x115F, 0x1160, "Hangul fillers: disallowed before, ignored since 16.0"},
    {0x3164, 0x3164, "Hangul filler: disallowed before, ignored since 16.0"},
    {0xFFA0, 0xFFA0, "halfwidth Hangul filler: disallowed before, ignored since 16.0"},
    {0x17B4, 0x17B5, "Khmer inherent vowels: disallowed before, ignored since 16.0"},
    {0x1D173, 0x1D17A, "musical formatting controls: disallowed before, ignored since 16.0"},
};

// Every change listed made a character usable that was not before (or changed what it maps to),
// so an input expected to fail fails under either version; only expected successes are in doubt.
bool depends_on_newer_idna(std::string_view input, bool expects_success) {
  if (!expects_success)
    return false;
  size_t position = 0;
  while (position < input.size()) {
    std::optional<char32_t> c = platform::next_code_point(input, position);
    if (!c)
      continue;
    // Characters assigned after Unicode 15.0 are unknown to this ICU and so disallowed.
    if (u_charType(static_cast<UChar32>(*c)) == U_UNASSIGNED) {
      return true;
    }
    for (const NewerIdnaRange& range : k_newer_idna_ranges) {
      if (*c >= range.first && *c <= range.last)
        return true;
    }
  }
  return false;
}

TEST(UrlWhatwgVectors, IdnaCasesThroughTheHostParser) {
  Json vectors = load_vectors("IdnaTestV2.json");
  ASSERT_TRUE(vectors.is_array());
  int checked = 0;
  int skipped = 0;
  for (const Json& entry : vectors) {
    if (!entry.is_object())
      continue;
    std::string input = entry["input"].get<std::string>();
    // An empty host cannot be written into a URL to test it.
    if (input.empty() || depends_on_newer_idna(input, !entry["output"].is_null())) {
      ++skipped;
      continue;
    }
    ++checked;
    SCOPED_TRACE("input: " + input);
    auto url = parse_url("https://" + input + "/x");
    if (entry["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "host " << (url ? url->host() : "");
    } else if (!url) {
      ADD_FAILURE() << "failed, expected " << entry["output"];
    } else {
      EXPECT_EQ(url->host(), entry["output"].get<std::string>());
    }
  }
  // The newer-Unicode exceptions must stay a small part of the file.
  EXPECT_GT(checked, 2500);
  EXPECT_LT(skipped, 100);
}

}  // namespace
}  // namespace pennowl::web
