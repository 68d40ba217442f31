#include <gtest/gtest.h>

#include "platform/utf8.hpp"

namespace pennowl::platform {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"\xf0\x9f\xa6\x89", true, "\xf0\x9f\xa6\x89"},
      {"a\xff"
       "b",
       false,
       "a\xef\xbf\xbd"
       "b"},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"\xe2\x82", false, "\xef\xbf\xbd"},
      // Surrogates encoded in UTF-8 are invalid; each byte of the subpart is replaced.
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // Overlong encoding of '/'.
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Utf8, CountsAndCutsByScalarValues) {
  std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\xa6\x89z";  // a é € 🦉 z
  EXPECT_EQ(count_chars(text), 5u);
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(first_chars(text, 2), "a\xc3\xa9");
  EXPECT_EQ(first_chars(text, 4), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\xa6\x89");
  EXPECT_EQ(first_chars(text, 99), text);
}

TEST(Utf8, DecodesAndEncodesCodePoints) {
  for (char32_t code_point : {U'A', U'\u00e9', U'\u20ac', U'\U0001F989', U'\U0010FFFF'}) {
    std::string encoded;
    append_utf8(encoded, code_point);
    size_t position = 0;
    EXPECT_EQ(next_code_point(encoded, position), code_point);
    EXPECT_EQ(position, encoded.size());
  }
  std::string bad =
      "\xff"
      "A";
  size_t position = 0;
  EXPECT_EQ(next_code_point(bad, position), std::nullopt);
  EXPECT_EQ(position, 1u);
}

TEST(Utf8, FullCaseMappings) {
  EXPECT_EQ(to_upper("\xc3\x9f"), "SS");  // ß
  EXPECT_EQ(to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");  // İ lower-cases to two code points
}

TEST(Utf8, NameOrderIgnoresCaseThenUsesBytes) {
  std::vector<std::string> names = {"b.txt", "B.txt", "a.txt", "\xc3\x89t\xc3\xa9", "Z"};
  std::stable_sort(names.begin(), names.end(), name_order_less);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "B.txt", "b.txt", "Z", "\xc3\x89t\xc3\xa9"}));
}

}  // namespace
}  // namespace pennowl::platform
