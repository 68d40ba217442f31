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

// The quick test looks at the lines' texts alone: the members' names, the roles, the figures
// and the title are no reason to read a file; a line it cannot take apart always is.
TEST(ChatSearchTest, TheQuickTestLooksOnlyAtTheTexts) {
  Json figures =
      Json::array({Json{{"requestId", "r1"}, {"reused_tokens", 2410}, {"device", "llvmpipe"}}});
  std::string file = encode_header("Weekly title", 1) +
                     encode_line({"user", "Bake bread?", 2, Json(nullptr)}) +
                     encode_line({"assistant", "Yes, at noon.", 3, figures}) +
                     encode_line({"system", "Dod read notes.md", 4, Json(nullptr)});
  for (const char* word :
       {"text", "role", "time", "calls", "user", "assistant", "system", "title", "weekly",
        "pennowl_chat", "created", "requestId", "reused_tokens", "device", "llvmpipe"}) {
    EXPECT_FALSE(FoldedQuery(word).may_match(file)) << word;
  }
  for (const char* word : {"BREAD", "noon", "notes.md", "Dod"})
    EXPECT_TRUE(FoldedQuery(word).may_match(file)) << word;

  // Lines the quick walk cannot take apart are read.
  const char* const other_forms[] = {
      R"({ "role": "user", "text": "plain", "time": 1 })",
      R"({"role":"user","text":"plain","time":1,"text":"second"})",
      R"({"role":"user","te\u0078t":"plain","time":1})",
      R"({"calls":[],"role":"user","text":"plain","time":1})",
      R"({"role":"user","text":"torn)",
      R"(["text"])",
  };
  for (const char* line : other_forms) {
    EXPECT_TRUE(FoldedQuery("role").may_match(line)) << line;
    EXPECT_FALSE(written_text_of_line(line)) << line;
  }
  // A text with the escapes JSON needs is taken as written, up to its own closing quote.
  std::string escaped = encode_line({"user", "say \"hi\" \\ \nnext", 1, Json(nullptr)});
  EXPECT_EQ(written_text_of_line(escaped), R"(say \"hi\" \\ \nnext)");
  EXPECT_FALSE(FoldedQuery("time").may_match(escaped));
  EXPECT_TRUE(FoldedQuery("next").may_match(escaped));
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
