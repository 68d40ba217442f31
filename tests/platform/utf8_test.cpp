#include <gtest/gtest.h>

#include <cstdint>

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

// ASCII is checked eight bytes at a time: a bad or a multi-byte sequence is found wherever it
// falls in or across those steps, and the text before it is kept as it is.
TEST(Utf8, ValidityHoldsWhereverASequenceFallsAmongTheAsciiSteps) {
  const std::string ascii(24, 'x');
  struct Insert {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Insert inserts[] = {
      {"\xff", false, "\xef\xbf\xbd"},
      {"\xc3\xa9", true, "\xc3\xa9"},
      {"\xf0\x9f\xa6\x89", true, "\xf0\x9f\xa6\x89"},
      {"\xe2\x82", false, "\xef\xbf\xbd"},
  };
  for (const Insert& insert : inserts) {
    for (size_t at = 0; at <= ascii.size(); ++at) {
      std::string text = ascii.substr(0, at) + insert.bytes + ascii.substr(at);
      std::string expected = ascii.substr(0, at) + insert.lossy + ascii.substr(at);
      EXPECT_EQ(is_valid_utf8(text), insert.valid) << at;
      EXPECT_EQ(lossy_utf8(text), expected) << at;
    }
  }
}

TEST(Utf8, CharacterClasses) {
  struct Case {
    char32_t c;
    bool white_space;
    bool letter_or_digit;
    bool word_char;
    bool uts18_word_char;
  };
  const Case cases[] = {
      {U' ', true, false, false, false},
      {U'\u00a0', true, false, false, false},   // no-break space
      {U'\u2028', true, false, false, false},   // line separator
      {U'\u3000', true, false, false, false},   // ideographic space
      {U'\u180e', false, false, false, false},  // a format character, no longer a space
      {U'\u200b', false, false, false, false},  // zero width space: a format character too
      {U'a', false, true, true, true},
      {U'7', false, true, true, true},
      {U'_', false, false, true, true},
      {U'-', false, false, false, false},
      {U'\u00e9', false, true, true, true},         // é
      {U'\u0663', false, true, true, true},         // Arabic-Indic digit three
      {U'\u2167', false, true, true, true},         // Roman numeral eight, a letter number
      {U'\u00bd', false, true, false, false},       // ½, another number: neither kind of word
      {U'\u0301', false, false, true, true},        // a combining mark
      {U'\u203f', false, false, true, true},        // undertie, connector punctuation
      {U'\u200d', false, false, false, true},       // zero width joiner: only UTS #18 counts it
      {U'\U0001F989', false, false, false, false},  // 🦉
  };
  for (const Case& c : cases) {
    auto code = static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_white_space(c.c), c.white_space) << code;
    EXPECT_EQ(is_letter_or_digit(c.c), c.letter_or_digit) << code;
    EXPECT_EQ(is_word_char(c.c), c.word_char) << code;
    EXPECT_EQ(is_uts18_word_char(c.c), c.uts18_word_char) << code;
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

// Folding is done eight ASCII bytes at a time where it can: every ASCII byte, at every place in
// a run and beside other characters, folds as A-Z to a-z alone.
TEST(Utf8, CaseFoldingOfEveryAsciiByteAndOfOtherScripts) {
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  for (size_t shift = 0; shift < 9; ++shift) {
    std::string text = std::string(shift, 'Q') + ascii + "É" + ascii;
    EXPECT_EQ(case_fold(text),
              ascii_lower(std::string(shift, 'Q') + ascii) + "é" + ascii_lower(ascii));
  }
  struct Case {
    const char* text;
    const char* folded;
  };
  const Case cases[] = {
      {"Straße STRASSE", "strasse strasse"},
      {"ΣΟΦΊΑ σοφία λόγος", "σοφία σοφία λόγοσ"},
      {"МОСКВА", "москва"},
      {"\u212A\u017F", "ks"},
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, beyond the first plane
      {"a\xff"
       "Z",
       "a\xff"
       "z"},  // an invalid byte is kept
  };
  for (const Case& c : cases) EXPECT_EQ(case_fold(c.text), c.folded) << c.text;
  std::string reused = "left over from before";
  case_fold_into("ABC", reused);
  EXPECT_EQ(reused, "abc");
}

TEST(Utf8, NameOrderIgnoresCaseThenUsesBytes) {
  std::vector<std::string> names = {"b.txt", "B.txt", "a.txt", "\xc3\x89t\xc3\xa9", "Z"};
  std::stable_sort(names.begin(), names.end(), name_order_less);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "B.txt", "b.txt", "Z", "\xc3\x89t\xc3\xa9"}));
}

}  // namespace
}  // namespace pennowl::platform
