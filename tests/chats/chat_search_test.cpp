#include <gtest/gtest.h>

#include "chats/chat_format.hpp"
#include "chats/chat_search.hpp"

namespace pennowl::chats::detail {
namespace {

// A query finds a text whatever the case of either, in any script, and the match is the part of
// the text as written.
TEST(ChatSearchTest, FindsAWordWhateverItsCaseInEveryScript) {
  struct Case {
    const char* query;
    const char* text;
    const char* match;  // nullptr: no match
  };
  const Case cases[] = {
      {"bread", "I baked BREAD today", "BREAD"},
      {"BREAD", "fresh bread", "bread"},
      {"  bread ", "bread", "bread"},
      {"σοφία", "Η ΣΟΦΊΑ είναι", "ΣΟΦΊΑ"},
      {"ΣΟΦΊΑ", "η σοφία", "σοφία"},
      // Final sigma folds like the others.
      {"λόγοσ", "ο λόγος", "λόγος"},
      {"москва", "Я живу в МОСКВЕ и Москва красива", "Москва"},
      {"café", "Un CAFÉ, s'il vous plaît", "CAFÉ"},
      {"ÉCOLE", "à l'école", "école"},
      {"strasse", "Die Straße ist lang", "Straße"},
      {"STRASSE", "die straße", "straße"},
      {"straße", "DIE STRASSE", "STRASSE"},
      // The Kelvin sign folds to k, so an ASCII query finds it in a line that is not ASCII.
      {"k", "200 \u212A", "\u212A"},
      {"İstanbul", "istanbul", nullptr},
      {"bread", "brea d", nullptr},
      {"é", "e", nullptr},
      {"日本", "東京は日本の首都", "日本"},
  };
  for (const Case& c : cases) {
    FoldedQuery query(c.query);
    auto found = query.find_in(c.text);
    // The quick test of the line as written never rules out a line that matches.
    std::string json_line = encode_line({"user", c.text, 1, Json(nullptr)});
    if (c.match == nullptr) {
      EXPECT_FALSE(found) << c.query << " in " << c.text;
      continue;
    }
    ASSERT_TRUE(found) << c.query << " in " << c.text;
    EXPECT_EQ(std::string_view(c.text).substr(found->start, found->length), c.match) << c.query;
    EXPECT_TRUE(query.may_match(json_line)) << c.query << " in " << json_line;
  }
}

TEST(ChatSearchTest, TheQuickLineTestRulesOutWhatCannotMatch) {
  FoldedQuery bread("Bread");
  EXPECT_FALSE(bread.may_match(encode_line({"user", "cake only", 1, Json(nullptr)})));
  EXPECT_FALSE(bread.may_match(encode_line({"user", "gâteau only", 1, Json(nullptr)})));
  EXPECT_FALSE(FoldedQuery("é").may_match(R"({"role":"user","text":"plain","time":1})"));
  // Text that JSON writes escaped must be read to be sure.
  FoldedQuery quoted("say \"hi\"");
  std::string line = encode_line({"user", "Say \"HI\" now", 1, Json(nullptr)});
  EXPECT_TRUE(quoted.may_match(line));
  ASSERT_TRUE(quoted.find_in("Say \"HI\" now"));
  EXPECT_TRUE(FoldedQuery("é").may_match(R"({"role":"user","text":"caf\u00e9","time":1})"));
  EXPECT_TRUE(FoldedQuery("  ").empty());
}

TEST(ChatSearchTest, SnippetsShowTheMatchInItsContextOnOneLine) {
  std::string text = "Short one.\nThe word here.";
  FoldedQuery query("word");
  auto found = query.find_in(text);
  ASSERT_TRUE(found);
  Snippet snippet = snippet_around(text, *found);
  EXPECT_EQ(snippet.before, "Short one. The ");
  EXPECT_EQ(snippet.match, "word");
  EXPECT_EQ(snippet.after, " here.");

  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "lorem ipsum ";
  long_text += "NEEDLE";
  for (int i = 0; i < 30; ++i) long_text += " dolor sit";
  auto far = FoldedQuery("needle").find_in(long_text);
  ASSERT_TRUE(far);
  Snippet cut = snippet_around(long_text, *far, 40, 80);
  EXPECT_EQ(cut.match, "NEEDLE");
  EXPECT_TRUE(cut.before.starts_with("…")) << cut.before;
  EXPECT_TRUE(cut.before.starts_with("…lorem") || cut.before.starts_with("…ipsum")) << cut.before;
  EXPECT_TRUE(cut.after.ends_with("…")) << cut.after;
  EXPECT_LE(cut.before.size(), 45u);
  EXPECT_LE(cut.after.size(), 85u);
}

}  // namespace
}  // namespace pennowl::chats::detail
