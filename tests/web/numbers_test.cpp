#include <gtest/gtest.h>

#include "web/web.hpp"

namespace pennowl::web {
namespace {

struct NumberCase {
  const char* reply;
  const char* web_text;
  bool ungrounded;
};

TEST(HasUngroundedNumbers, MarkedNumbersMustOccurExactly) {
  const NumberCase cases[] = {
      {"It is 72°F today.", "Today: high of 72 F, low 60 F", false},
      {"The price is $1,299.", "Now only 1299 dollars", true},
      {"The price is $1,299.", "Now only $1,299 dollars", false},
      {"About 45 % agree.", "45 percent", false},
      {"About 45 % agree.", "nothing here", true},
      {"It costs $  30.", "", false},  // two spaces after the sign: not examined
      {"It costs $ 30.", "", true},    // one space: examined
      {"Up 20% this year.", "", true},
      {"In 2024 there were 3 owls and 17 nests.", "", false},
      {"It was 2.5° warmer.", "It was 12.5 degrees warmer.", true},
      {"It was 12.5° warmer.", "It was 12.5 degrees warmer.", false},
      {"It was 72 Degrees.", "", false},  // capital D is not a mark
      {"It was 72 degrees.", "", true},
      {"Inflation was 3,5%.", "Inflation: 3,5", false},
      {"It is 72.0°.", "72", true},
      {"It is 72°.", "72.0", true},  // 72.0 is one known number, not 72
      {"It is 72°.", "72.", false},  // the full stop is not part of the number
      {"Cost £40 and €15.", "40 pounds, 15 euros", false},
      {"Cost £40 and €16.", "40 pounds, 15 euros", true},
      {"It is 20º or 21ø.", "20 and 21", false},
      {"It is 20º or 22ø.", "20 and 21", true},
      {"Growth of ٣٥% here.", "Arabic digits ٣٥", false},  // Unicode digits count
      {"Growth of ٣٥% here.", "35", true},
      {"It is 30\u00a0%.", "30", false},  // Unicode white space before the mark
      {"1.2.3%", "1.2", true},            // the marked number is 2.3
      {"1.2.3%", "2.3", false},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " | " + c.web_text);
    EXPECT_EQ(has_ungrounded_numbers(c.reply, c.web_text), c.ungrounded);
  }
}

TEST(HasUngroundedNumbers, LargeInputsAndInvalidBytes) {
  std::string web;
  for (int i = 0; i < 20000; ++i) web += std::to_string(i) + " ";
  EXPECT_FALSE(has_ungrounded_numbers("It is 19999° and $5 or 7%.", web));
  EXPECT_TRUE(has_ungrounded_numbers("Only 20000%", web));
  EXPECT_TRUE(has_ungrounded_numbers(std::string("\xff 50% \xc3", 8), "49"));
}

}  // namespace
}  // namespace pennowl::web
