/*
 * Tests the JSON reader's depth limit, its handling of lone UTF-16 surrogate escapes, and
 * top_level_member, which picks a scalar member out of a top-level object even when the whole text
 * is too deep to parse. nested_arrays and nested_objects build texts of an exact nesting depth, so
 * that cases sit exactly at k_max_json_depth and one level past it.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace pennowl {
namespace {

// For depth 2 this gives [[]].
std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

// For depth 2 this gives {"a":{"a":1}}; the final 1 adds no level.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(static_cast<size_t>(depth), '}');
  return text;
}

TEST(JsonReading, RefusesTextsNestedDeeperThanTheLimit) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // At the limit both shapes parse and one level more fails with the depth message, while a text
  // that is broken elsewhere reports invalid JSON even when it is also too deep.
  const Case cases[] = {
      {nested_arrays(k_max_json_depth), ""},
      {nested_objects(k_max_json_depth), ""},
      {nested_arrays(k_max_json_depth + 1), "nested deeper than 512 levels"},
      {nested_objects(k_max_json_depth + 1), "nested deeper than 512 levels"},
      // Deep enough to overflow any stack if a reader recursed once per level.
      {nested_arrays(50'000), "nested deeper than 512 levels"},
      {"{\"id\":1,\"args\":" + nested_objects(50'000) + "}", "nested deeper than 512 levels"},
      // A broken text is broken, however deep it goes.
      {nested_arrays(50'000) + "]", "not valid JSON"},
      {"{\"a\":", "not valid JSON"},
      {"", "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = parse_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(JsonReading, AValueAtTheLimitCanBeCopiedComparedAndEncoded) {
  auto parsed = parse_json(nested_objects(k_max_json_depth));
  ASSERT_TRUE(parsed);
  Json copy = *parsed;
  EXPECT_EQ(copy, *parsed);
  std::string encoded = encode_json(copy);
  // Encoding gives back the same compact text, so a value at the limit round-trips.
  EXPECT_EQ(encoded, nested_objects(k_max_json_depth));
  EXPECT_TRUE(parse_json(encoded));
}

TEST(JsonReading, LoneSurrogatesReadAsReplacementCharacters) {
  struct Case {
    const char* text;  // a JSON string literal
    const char* value;
  };
  // Each escaped surrogate without its partner becomes U+FFFD, while a high surrogate followed by
  // a low one decodes to a single character.
  const Case cases[] = {
      {R"("\ud800")", "\uFFFD"},
      {R"("a\udc00b")", "a\uFFFDb"},
      {R"("\uDBFF!")", "\uFFFD!"},
      {R"("\ud83d\ude00")", "\U0001F600"},              // a pair is kept
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},  // a high one before a pair
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},            // the wrong order
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain letters
      {R"("\\\ud800")", "\\\uFFFD"},
      {R"("\u00e9\u20ac")", "\u00e9\u20ac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.value);
  }
  // Only well-formed escapes are touched: a broken one stays broken.
  for (const char* broken : {R"("\ud8zz")", R"("\ud80")", R"("\ud800)"}) {
    EXPECT_FALSE(parse_json(broken)) << broken;
  }
}

TEST(JsonReading, TopLevelMembersAreFoundEvenInTooDeepTexts) {
  // The deep member makes a full parse fail, yet the id after it is still found.
  std::string deep = "{\"args\":" + nested_arrays(50'000) + ",\"id\":42}";
  ASSERT_FALSE(parse_json(deep));
  EXPECT_EQ(top_level_member(deep, "id"), Json(42));
  EXPECT_EQ(top_level_member(R"({"id":"a\ud800"})", "id"), Json("a\uFFFD"));
  EXPECT_EQ(top_level_member(R"({"id":null})", "id"), Json(nullptr));
  // Only scalar members are returned: an object or array value gives nullopt, as do a missing
  // member, an array at the top and an unterminated object.
  EXPECT_EQ(top_level_member(R"({"id":{"x":1}})", "id"), std::nullopt);
  EXPECT_EQ(top_level_member(R"({"id":[1]})", "id"), std::nullopt);
  EXPECT_EQ(top_level_member(R"({"other":1})", "id"), std::nullopt);
  EXPECT_EQ(top_level_member(R"([{"id":1}])", "id"), std::nullopt);
  EXPECT_EQ(top_level_member(R"({"id":1)", "id"), std::nullopt);
}

}  // namespace
}  // namespace pennowl
