#include "agent/tags.hpp"

#include <gtest/gtest.h>

namespace pennowl::agent {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(CleanModelText, CutsEchoedMarkersAndTextAfterTheLastTag) {
  const TextCase cases[] = {
      {"Hello there.", "Hello there."},
      // Echoed prompt markers, only at a position greater than 0.
      {"Hi.\nCurrent date and time: Monday", "Hi.\n"},
      {"Current date and time: Monday", "Current date and time: Monday"},
      {"Done.\n[System note: Saved x]\nmore", "Done."},
      {"Done.\nPlease respond as Dod", "Done."},
      {"Answer.\n---\nNotes about the chat", "Answer.\n"},
      {"---\nall of it", "---\nall of it"},
      // A file block protects its text from those cuts.
      {"[WRITE_FILE: a.md]\n# T\n---\n[END_FILE] after",
       "[WRITE_FILE: a.md]\n# T\n---\n[END_FILE]"},
      {"x\n[System note: y]\n[WRITE_FILE: a.md]\nz", "x\n[System note: y]\n[WRITE_FILE: a.md]\nz"},
      // Nothing survives after the last tag.
      {"Let me look. [READ_FILE: a.txt] I think it says hi.", "Let me look. [READ_FILE: a.txt]"},
      {"[SEARCH: news] and [FETCH_URL: https://x.org/a] blah",
       "[SEARCH: news] and [FETCH_URL: https://x.org/a]"},
      {"Ok [THOUGHT: nice day] trailing", "Ok [THOUGHT: nice day]"},
      {"[READ_FILE: a] [THOUGHT: t] [LIST_FILES: ] tail",
       "[READ_FILE: a] [THOUGHT: t] [LIST_FILES: ]"},
      // An unclosed tag has no end; the earlier one decides.
      {"[READ_FILE: a] x [SEARCH: never closed", "[READ_FILE: a]"},
      {"[READ_FILE: a] x [READ_FILE: b", "[READ_FILE: a] x [READ_FILE: b"},
      {"[thought: lower case] after", "[thought: lower case] after"},
      // A tag cut away by an earlier step no longer counts.
      {"Reply.\n---\n[READ_FILE: a.txt]", "Reply.\n"},
      // A complete block then an unfinished one: the text ends at the last [END_FILE].
      {"[WRITE_FILE: a.txt]\nA\n[END_FILE]\n[WRITE_FILE: b.txt]\nB",
       "[WRITE_FILE: a.txt]\nA\n[END_FILE]"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_model_text(c.input), c.expected) << c.input;
}

TEST(VisibleText, HidesEveryTag) {
  const TextCase cases[] = {
      {"  Plain reply.  ", "Plain reply."},
      {"Saving now.\n[WRITE_FILE: a.txt]\nbody\n[END_FILE]", "Saving now."},
      {"Start [WRITE_FILE: a.txt]\nbody without end\nmore", "Start"},
      {"Look [READ_FILE: a.txt] and [LIST_FILES: ] and [SEARCH: q] and [FETCH_URL: u]",
       "Look  and  and  and"},
      {"Noted.\n[UPDATE_GROWTH: grew]\n[THOUGHT: hm]", "Noted."},
      {"Empty [THOUGHT:] stays", "Empty [THOUGHT:] stays"},
      {"Spaces [THOUGHT:   ] go", "Spaces  go"},
      {"lower [thought: x] stays", "lower [thought: x] stays"},
      {"Multi [UPDATE_SOUL: line one\nline two] done", "Multi  done"},
      // A file block's name must be followed by a line break to be complete.
      {"A [WRITE_FILE: a.txt] same line [END_FILE] tail", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_text(c.input), c.expected) << c.input;
}

TEST(WebVisibleText, KeepsAShortLineBeforeTheWebTag) {
  std::string sentence = "This first sentence is here.";  // 28 characters
  std::string paragraph = sentence + " " + sentence + " " + sentence + " " + sentence +
                          " And it goes on and on well past the limit of what is shown.";
  const TextCase cases[] = {
      {"Let me check. [SEARCH: weather]", "Let me check."},
      {"Let me check.\n[FETCH_URL: https://a.org] [READ_FILE: x]", "Let me check."},
      {"[SEARCH: x]", ""},
      // Cut back to the last sentence end within the first 100 characters.
      {paragraph + " [SEARCH: q]", sentence + " " + sentence + " " + sentence},
      {std::string(120, 'a') + " [SEARCH: q]", ""},
      {"." + std::string(120, 'a') + " [SEARCH: q]", ""},
      {"Wow! " + std::string(120, 'a') + " [SEARCH: q]", "Wow!"},
      // Memory tags before the web tag are hidden first.
      {"Ok. [THOUGHT: " + std::string(200, 't') + "] [SEARCH: q]", "Ok."},
  };
  for (const auto& c : cases) EXPECT_EQ(web_visible_text(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace pennowl::agent
