#include <string>

#include <gtest/gtest.h>

#include "memory/memory.hpp"

namespace pennowl::memory {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(PersonaNames, CleaningKeepsLettersDigitsSpaceApostropheHyphen) {
  const Case cases[] = {
      {"  R2-D2!!  ", "R2-D2"},
      {"!!!", ""},
      {"", ""},
      {"abcdefghijklmnopqrstuvwxyzABCD", "abcdefghijklmnopqrstuvwx"},  // 30 letters -> 24
      {"O'Brien", "O'Brien"},
      {"Mary-Jane Watson", "Mary-Jane Watson"},
      {"a.b_c\td\ne", "abcde"},
      {"Ada 🦉", "Ada"},         // emoji dropped, then the space trimmed
      {"\u202eAda\u202c", "Ada"},  // bidi controls dropped
      {"\x01"
       "Bob\x7f",
       "Bob"},                             // control characters dropped
      {"  \u00a0Zoë\u3000 ", "Zoë"},       // no-break and ideographic spaces are not kept
      {"שלום", "שלום"},                    // right-to-left letters are letters
      {"سارا ٣", "سارا ٣"},                // Arabic-Indic digit
      {"सीता", "सीता"},                    // Devanagari vowel signs are Alphabetic
      {"e\u0301mile", "emile"},            // a combining acute accent is not Alphabetic
      {"\u00e9mile", "\u00e9mile"},        // the precomposed letter is
      {"Louis XIV Ⅳ ½", "Louis XIV Ⅳ ½"},  // letter-like and other numbers
      {"李小龙", "李小龙"},
      {"ß", "ß"},
      {"x\xff\xfey", "xy"},  // broken UTF-8 never passes through
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_persona_name(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(PersonaNames, CleaningTenThousandCharactersKeepsTwentyFour) {
  std::string long_name;
  for (int i = 0; i < 10000; ++i) long_name += "é";
  std::string expected;
  for (int i = 0; i < 24; ++i) expected += "é";
  EXPECT_EQ(clean_persona_name(long_name), expected);
}

TEST(PersonaNames, CapitalisedUsesTheFullUpperCaseMapping) {
  const Case cases[] = {
      {"you", "You"},
      {"émile", "Émile"},
      {"ßtefan", "SStefan"},         // one character becomes two
      {"ǆemal", "Ǆemal"},            // upper case, not title case
      {"ﬀoo", "FFoo"},               // a ligature maps to two letters
      {"james bond", "James bond"},  // only the first character changes
      {"Émile", "Émile"},
      {"सीता", "सीता"},  // no case in Devanagari
      {"1abc", "1abc"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capitalised_name(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(PersonaNames, PossessiveFollowsOnlyALowerCaseFinalS) {
  const Case cases[] = {
      {"you", "your"},   {"You", "You's"},   {"James", "James'"}, {"JAMES", "JAMES's"},
      {"Sam", "Sam's"},  {"Ross", "Ross'"},  {"Zoë", "Zoë's"},    {"Agnès", "Agnès'"},
      {"yous", "yous'"}, {"सीता", "सीता's"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(possessive_name(c.input), c.expected) << "input: " << c.input;
  }
}

class SetNames : public ::testing::Test {
 protected:
  void TearDown() override { persona_names().reset(); }
};

TEST_F(SetNames, StoresCleanedNamesAndFallsBackToDefaults) {
  EXPECT_EQ(current_assistant_name(), "Dod");
  EXPECT_EQ(current_user_name(), "you");
  set_names("  R2-D2!!  ", " Émile\n");
  EXPECT_EQ(current_assistant_name(), "R2-D2");
  EXPECT_EQ(current_user_name(), "Émile");
  set_names("!!", "🦉");
  EXPECT_EQ(current_assistant_name(), "Dod");
  EXPECT_EQ(current_user_name(), "you");
  set_names("Ada", "");
  EXPECT_EQ(current_assistant_name(), "Ada");
  EXPECT_EQ(current_user_name(), "you");
}

TEST(PersonaNamesState, DefaultsUntilSetAndCopiesUnderTheLock) {
  PersonaNames names;
  EXPECT_EQ(names.assistant(), "Dod");
  EXPECT_EQ(names.user(), "you");
  names.set("Ava", "Sam");
  EXPECT_EQ(names.assistant(), "Ava");
  EXPECT_EQ(names.user(), "Sam");
  names.reset();
  EXPECT_EQ(names.assistant(), "Dod");
}

}  // namespace
}  // namespace pennowl::memory
