#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "web/pattern_occurrences.hpp"

namespace pennowl::web::detail {
namespace {

std::vector<bool> occurrences(const std::vector<std::string_view>& patterns,
                              const std::vector<std::string_view>& texts) {
  PatternOccurrences index(patterns);
  for (std::string_view text : texts) index.scan(text);
  std::vector<bool> out;
  for (size_t i = 0; i < patterns.size(); ++i) out.push_back(index.occurred(i));
  return out;
}

TEST(PatternOccurrences, FindsPatternsInsideOneAnotherAndAcrossTexts) {
  // Patterns that are suffixes and prefixes of one another, found from one scan position.
  EXPECT_EQ(occurrences({"he", "she", "his", "hers", "s"}, {"ushers"}),
            (std::vector<bool>{true, true, false, true, true}));
  // Duplicates share their mark; a later text adds marks, an earlier one is not forgotten.
  EXPECT_EQ(occurrences({"a.org", "a.org", "b.org/x"}, {"see https://a.org/", "b.org/"}),
            (std::vector<bool>{true, true, false}));
  EXPECT_EQ(occurrences({"b.org/x"}, {"b.org/", "b.org/x"}), (std::vector<bool>{true}));
  // Case and bytes beyond ASCII are compared as they are.
  EXPECT_EQ(occurrences({"A.org", "caf\xC3\xA9", "\xC3"}, {"a.org caf\xC3\xA9"}),
            (std::vector<bool>{false, true, true}));
  // The empty pattern occurs in every text, even before any scan.
  EXPECT_EQ(occurrences({"", "x"}, {}), (std::vector<bool>{true, false}));
  EXPECT_EQ(occurrences({}, {"anything"}), std::vector<bool>{});
}

TEST(PatternOccurrences, AgreesWithPlainSearchOnRandomTexts) {
  std::mt19937 random(7);
  auto random_text = [&](size_t max_length) {
    std::string text(random() % (max_length + 1), ' ');
    for (char& c : text) c = "ab."[random() % 3];
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> pattern_texts;
    for (int i = 0; i < 8; ++i) pattern_texts.push_back(random_text(4));
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) texts.push_back(random_text(12));
    std::vector<std::string_view> patterns(pattern_texts.begin(), pattern_texts.end());
    PatternOccurrences index(patterns);
    for (const std::string& text : texts) index.scan(text);
    for (size_t i = 0; i < patterns.size(); ++i) {
      bool expected = false;
      for (const std::string& text : texts)
        expected = expected || text.find(patterns[i]) != std::string::npos;
      EXPECT_EQ(index.occurred(i), expected) << "pattern '" << patterns[i] << "'";
    }
  }
}

}  // namespace
}  // namespace pennowl::web::detail
