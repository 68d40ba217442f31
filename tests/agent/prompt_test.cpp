/*
 * Tests how the companion's prompt is built and cut. Fixed section texts are checked by their
 * starts, ends and line counts. assemble_base_prompt joins soul, learned growth, recent thoughts,
 * memory, file and web tools, and the user prompt with blank lines, placing the date and time just
 * before the person's newest line. shorten_prompt keeps a 4000-character head, a "\n...\n" mark
 * and about the last 10000 characters, moved forward to a line or word start. Given the last
 * reading, it may instead cut where that reading was cut. All limits count UTF-8 characters, not
 * bytes.
 */
#include "agent/prompt.hpp"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/utf8.hpp"
#include "web/web.hpp"

namespace pennowl::agent {
namespace {

// Concatenates piece times times; a non-positive count gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A base set of parts with empty growth and thoughts and the default folders and web setting, so
// each test adds only what it checks.
PromptParts parts() {
  PromptParts parts;
  parts.soul = "I am Dod.";
  parts.date_time = "Friday, December 11, 2026, 07:05 PM";
  parts.user_prompt = "you: hi\nDod:";
  return parts;
}

TEST(PromptSections, HaveTheirFixedShape) {
  std::string memory = memory_tools_section();
  EXPECT_TRUE(memory.starts_with("## My memory tools\nI can write to my own memory files."));
  EXPECT_TRUE(memory.ends_with("I use the date and time silently without repeating it."));
  // Five line feeds: the memory section spans six lines.
  EXPECT_EQ(std::count(memory.begin(), memory.end(), '\n'), 5);

  // With no folders the section is one refusal paragraph instead of the tool guide.
  EXPECT_EQ(file_tools_section({}, ""),
            "## My file tools\nMy friend has not added any folders yet, so I cannot open or save "
            "files. I will not pretend that I can.");
  // Folders are listed joined by ", ", and the current folder is named separately.
  std::string files = file_tools_section({"/home/a/Notes", "/srv/b"}, "/srv/b");
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 9);
  EXPECT_NE(files.find("\nI can look at and write text files, but only inside the folders my "
                       "friend added: /home/a/Notes, /srv/b.\nThe current folder is: /srv/b. A "
                       "plain file name means a file in that folder.\n"),
            std::string::npos);
  EXPECT_NE(files.find("\n- [WRITE_FILE: name.txt]\nthe full text of the file goes here\n"
                       "[END_FILE]\n"),
            std::string::npos);
  EXPECT_NE(files.find("kept safe in a .pennowl-backup folder."), std::string::npos);

  std::string web = web_tools_section();
  EXPECT_TRUE(web.starts_with("## My web tools\n"));
  EXPECT_TRUE(
      web.ends_with("If a page would not open or the results are thin, I say so "
                    "honestly."));
  EXPECT_EQ(std::count(web.begin(), web.end(), '\n'), 9);
  EXPECT_NE(web.find("like \"Let me check.\", because"), std::string::npos);
}

TEST(PromptSections, EveryWebGuideAddressIsOneTheCompanionMayOpen) {
  // Each address the web guide mentions must be openable when the found addresses are the allowed
  // list. A bare host mentioned in the guide passes too once given an https scheme.
  auto found = web::extract_web_addresses(web_tools_section());
  for (std::string expected : {"https://feeds.bbci.co.uk/news/rss.xml",
                               "https://forecast.weather.gov/zipcity.php?inputstring=City,ST"}) {
    EXPECT_TRUE(web::is_allowed_address(expected, found)) << expected;
  }
  // weather.gov is found as part of the forecast address.
  for (std::string bare : {"python.org", "rust-lang.org", "developer.mozilla.org",
                           "plato.stanford.edu", "weather.com"}) {
    EXPECT_TRUE(web::is_allowed_address("https://" + bare, found)) << bare;
  }
  for (std::string trusted :
       {"https://weather.gov/", "https://forecast.weather.gov/zipcity.php?inputstring=City,ST",
        "https://python.org/", "https://rust-lang.org/", "https://developer.mozilla.org/",
        "https://plato.stanford.edu/"}) {
    EXPECT_TRUE(web::is_trusted_site(trusted)) << trusted;
  }
  // weather.com appears in the guide and may be opened, but is not a trusted site.
  EXPECT_FALSE(web::is_trusted_site("https://weather.com/"));
}

TEST(AssemblePrompt, PutsTheSectionsInOrder) {
  PromptParts p = parts();
  p.growth = "Learned a thing.";
  p.folders = {"/data"};
  p.current_folder = "/data";
  std::string prompt = assemble_base_prompt(p);
  // Empty thoughts add no thoughts section; growth gets its own heading and every part is
  // separated by one blank line.
  std::string expected = "I am Dod.\n\n## What I have learned\nLearned a thing.\n\n" +
                         memory_tools_section() + "\n\n" + file_tools_section({"/data"}, "/data") +
                         "\n\n" + web_tools_section() +
                         "\n\nCurrent date and time: Friday, December 11, 2026, 07:05 PM\n\n"
                         "you: hi\nDod:";
  EXPECT_EQ(prompt, expected);

  // With web disabled the web section is left out entirely.
  p.web_enabled = false;
  EXPECT_EQ(assemble_base_prompt(p).find("## My web tools"), std::string::npos);
}

TEST(AssemblePrompt, AddsMemoryOnlyWhenThereIsSome) {
  struct Case {
    std::string growth;
    std::string thoughts;
    bool has_growth;
    bool has_thoughts;
  };
  // Growth shows when it has any non-whitespace. Thoughts show only when their trimmed length
  // exceeds 160 bytes: 81 two-byte characters are 162 bytes and pass, although 81 characters alone
  // would not.
  const Case cases[] = {
      {"", "", false, false},
      {"   \n\t ", "", false, false},
      {"word", "", true, false},
      {"", std::string(160, 'x'), false, false},  // 160 bytes is not more than 160
      {"", std::string(161, 'x'), false, true},
      {"", "  " + std::string(160, 'x') + "\n\n", false, false},  // measured trimmed
      {"", repeat("\xc3\xa9", 80), false, false},                 // 160 bytes
      {"", repeat("\xc3\xa9", 81), false, true},                  // 81 characters, but 162 bytes
  };
  for (const auto& c : cases) {
    PromptParts p = parts();
    p.growth = c.growth;
    p.thoughts = c.thoughts;
    std::string prompt = assemble_base_prompt(p);
    EXPECT_EQ(prompt.find("## What I have learned") != std::string::npos, c.has_growth);
    EXPECT_EQ(prompt.find("## My recent private thoughts") != std::string::npos, c.has_thoughts)
        << c.thoughts;
  }
}

TEST(AssemblePrompt, KeepsTheLast1200CharactersOfThoughts) {
  PromptParts p = parts();
  // 5000 characters, the last 1200 all two-byte characters, so a byte count would differ.
  p.thoughts = std::string(3800, 'a');
  for (int i = 0; i < 1200; ++i) p.thoughts += "\xc3\xa9";
  std::string prompt = assemble_base_prompt(p);
  std::string tail;
  for (int i = 0; i < 1200; ++i) tail += "\xc3\xa9";
  EXPECT_NE(prompt.find("## My recent private thoughts\n" + tail + "\n\n## My memory tools"),
            std::string::npos);
  // No 'a' directly before the kept tail: every one of the 3800 single-byte characters was
  // dropped.
  EXPECT_EQ(prompt.find('a' + std::string("\xc3\xa9")), std::string::npos);
}

// What the prompt shows of the thoughts.
std::string shown_thoughts(const PromptParts& p) {
  std::string prompt = assemble_base_prompt(p);
  size_t start = prompt.find("## My recent private thoughts\n");
  size_t end = prompt.find("\n\n## My memory tools");
  if (start == std::string::npos || end == std::string::npos)
    return "";
  start += std::string_view("## My recent private thoughts\n").size();
  return prompt.substr(start, end - start);
}

TEST(AssemblePrompt, ShowsTheThoughtsFromAWordStart) {
  PromptParts p = parts();
  // 1309 characters: the last 1200 begin in the middle of "second".
  p.thoughts = std::string(100, 'x') + " first second " + std::string(1195, 'y');
  ASSERT_EQ(platform::count_chars(p.thoughts), 1309u);
  EXPECT_EQ(shown_thoughts(p), " " + std::string(1195, 'y'));

  // A new thought slides the window: what is shown starts at a word again, and is the end of
  // what was shown before followed by the new thought.
  p.thoughts = "# Thoughts\n";
  // Forty lines are well over the 1200-character window, so the shown part is cut mid-text.
  for (int i = 0; i < 40; ++i) p.thoughts += fmt::format("- thought {} about the river owls\n", i);
  std::string before = shown_thoughts(p);
  p.thoughts += "- a new thought\n";
  std::string after = shown_thoughts(p);
  EXPECT_TRUE(before.starts_with(" ")) << before.substr(0, 20);
  EXPECT_TRUE(after.starts_with(" ")) << after.substr(0, 20);
  // The window may only drop text from its front: the newer view is a suffix of the older one plus
  // the new thought.
  EXPECT_TRUE((before + "- a new thought\n").ends_with(after));
}

// The page's prompt: the recent lines, the person's newest one last before the companion's
// label.
std::string page_prompt(std::string_view newest) {
  return "Continue this conversation with one reply from Dod. Only write Dod's reply.\n\n"
         "User: hi\nDod: hello there\nUser: " +
         std::string(newest) + "\nDod:";
}

TEST(AssemblePrompt, PutsTheTimeRightBeforeTheNewestLineOfThePerson) {
  PromptParts p = parts();
  p.user_prompt = page_prompt("what time is it?");
  std::string prompt = assemble_base_prompt(p);
  // The single line feed before the newest line becomes a blank line, and the time sits between
  // blank lines just before "User:".
  EXPECT_TRUE(prompt.ends_with(
      "\n\n" + web_tools_section() +
      "\n\nContinue this conversation with one reply from Dod. Only write Dod's reply.\n\n"
      "User: hi\nDod: hello there\n\nCurrent date and time: Friday, December 11, 2026, 07:05 "
      "PM\n\nUser: what time is it?\nDod:"))
      << prompt;

  // The first line of a chat: no second blank line before the time.
  p.user_prompt = "Continue this conversation.\n\nUser: hi\nDod:";
  EXPECT_TRUE(assemble_base_prompt(p).ends_with(
      web_tools_section() +
      "\n\nContinue this conversation.\n\nCurrent date and time: Friday, December 11, 2026, "
      "07:05 PM\n\nUser: hi\nDod:"));
}

// Placing the time late in the prompt means a new minute leaves everything before it, thoughts
// included, identical.
TEST(AssemblePrompt, ANewMinuteChangesOnlyTheNewestLineOnward) {
  PromptParts p = parts();
  p.thoughts = std::string(400, 't');
  p.user_prompt = page_prompt("and now?");
  std::string before = assemble_base_prompt(p);
  p.date_time = "Friday, December 11, 2026, 07:06 PM";
  std::string after = assemble_base_prompt(p);
  // The two prompts have the same length, so mismatch over before's range stays inside after.
  size_t common = std::mismatch(before.begin(), before.end(), after.begin()).first - before.begin();
  std::string_view changed = std::string_view(after).substr(common);
  EXPECT_EQ(changed, "6 PM\n\nUser: and now?\nDod:");
}

TEST(ShortenPrompt, CutsByCharacters) {
  std::string exact;
  // 14000 two-byte characters (28000 bytes) are exactly at the cap and come back unchanged.
  for (int i = 0; i < 14000; ++i) exact += "\xc3\xa9";
  EXPECT_EQ(shorten_prompt(exact), exact);

  std::string long_prompt =
      std::string(4000, 'h') + "MIDDLE" + std::string(9994, 't') + "\xe2\x82\xac";
  ASSERT_EQ(platform::count_chars(long_prompt), 14001u);
  std::string shortened = shorten_prompt(long_prompt);
  EXPECT_EQ(platform::count_chars(shortened), 4000u + 5u + 10000u);
  EXPECT_EQ(shortened,
            std::string(4000, 'h') + "\n...\n" + "IDDLE" + std::string(9994, 't') + "\xe2\x82\xac");
}

// The tail of a 20000-character prompt whose last 10000 characters begin with `tail_start`
// (two-byte characters before it, so a byte count would cut elsewhere).
TEST(ShortenPrompt, StartsTheTailAtALineStartElseAtAWord) {
  struct Case {
    const char* name;
    std::string before_tail;  // the character just before the last 10000
    std::string tail_start;
    std::string kept_start;  // how the kept tail begins
  };
  std::vector<Case> cases = {
      {"mid-line, line feed soon", "x", "ine one\nSam: next\n", "Sam: next\n"},
      {"already at a line start", "\n", "Sam: hello\n", "Sam: hello\n"},
      {"line feed exactly 1000 in", "x", std::string(1000, 'a') + "\nB", "B"},
      {"line feed right at the start", "x", "\nSam: hi", "Sam: hi"},
      // A long line: the tail starts at its first space, which it keeps, so the word after it
      // is read as it was in the whole line.
      {"long line, cut mid-word", "x", "ord and more " + std::string(1200, 'a') + "\nB",
       " and more "},
      {"long line, cut right after a space", " ", "word and more" + std::string(1200, 'a'),
       " and more"},
      {"long line, cut right before a space", "x", " word" + std::string(1200, 'a'), " word"},
      {"a line start within reach wins over a nearer space", "x",
       "ord more\nB " + std::string(1200, 'a'), "B "},
      {"space exactly 1000 in", "x", std::string(1000, 'a') + " B" + std::string(1200, 'a'), " B"},
      {"one word over 1000 long keeps the cut", "x",
       std::string(1001, 'a') + " B\nC" + std::string(1200, 'a'), std::string(1001, 'a') + " B"},
      {"the same with the line feed", "x", std::string(1001, 'a') + "\nB",
       std::string(1001, 'a') + "\nB"},
      {"non-ASCII characters count once", "x",
       repeat("\xc3\xa9", 1000) + " B" + std::string(1200, 'a'), " B"},
  };
  for (const Case& c : cases) {
    std::string tail = c.tail_start;
    while (platform::count_chars(tail) < 10000) tail += "\xc3\xa9";
    std::string head;
    // Pads the head so that before_tail is the last character before the final 10000 and the whole
    // prompt is 20000 characters.
    while (platform::count_chars(head) < 10000 - platform::count_chars(c.before_tail))
      head += "\xc3\xa9";
    std::string prompt = head + c.before_tail + tail;
    ASSERT_EQ(platform::count_chars(prompt), 20000u) << c.name;
    std::string shortened = shorten_prompt(prompt);
    std::string_view kept = shortened;
    size_t mark = kept.find("\n...\n");
    ASSERT_NE(mark, std::string_view::npos) << c.name;
    // Skips the five-byte mark so kept is only the tail.
    kept.remove_prefix(mark + 5);
    EXPECT_TRUE(kept.starts_with(c.kept_start)) << c.name << ": " << kept.substr(0, 40);
    // The kept text must be a suffix of the tail: the start only moves forward, never back into
    // before_tail.
    EXPECT_TRUE(tail.ends_with(kept)) << c.name;
    // The head keeps the prompt's first 4000 characters whatever happens to the tail.
    EXPECT_EQ(platform::first_chars(shortened, 4000), platform::first_chars(prompt, 4000))
        << c.name;
  }
}

// A prompt of 4000 characters before the conversation, then lines `first`..`last` of 1500
// characters each, different from each other.
std::string conversation(int first, int last, std::string_view ending = "") {
  std::string prompt(4000, 'h');
  for (int i = first; i <= last; ++i) {
    std::string line = fmt::format("User: line {} ", i);
    // "User: line N " is 13 characters for one-digit N and 14 for two-digit N; the fill keeps
    // every line at 1500 including its line feed, and the fill letter differs per line.
    line += std::string(1500 - line.size() - 1, static_cast<char>('a' + i)) + "\n";
    prompt += line;
  }
  return prompt + std::string(ending);
}

TEST(ShortenPrompt, ABelowTheCapPromptIsCutWhereTheLastReadingWasCut) {
  const std::string over_the_cap = conversation(1, 7, "Dod:");  // 14504 characters
  const std::string cut = shorten_prompt(over_the_cap);
  ASSERT_EQ(cut, std::string(4000, 'h') + "\n...\n" + conversation(2, 7, "Dod:").substr(4000));
  // The draft read ahead with the field still empty: 13006 characters.
  const std::string draft = conversation(1, 6, "User: \nDod:");
  struct Case {
    const char* name;
    std::string prompt;
    std::string last_reading;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the last reading was cut: cut the same way", draft, cut,
       std::string(4000, 'h') + "\n...\n" + conversation(2, 6, "User: \nDod:").substr(4000)},
      {"after a reply with a tool note", draft, cut + " [READ_FILE: a.txt]\n(note)",
       std::string(4000, 'h') + "\n...\n" + conversation(2, 6, "User: \nDod:").substr(4000)},
      {"the last reading was whole", draft, draft.substr(0, 9000), draft},
      {"nothing read yet", draft, "", draft},
      {"what the cut kept has slid out", conversation(3, 8, "Dod:"), cut,
       conversation(3, 8, "Dod:")},
      {"a prompt over the cap is cut as always", conversation(2, 9, "Dod:"), cut,
       shorten_prompt(conversation(2, 9, "Dod:"))},
      {"a prompt shorter than the head", "short", cut, "short"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shorten_prompt(c.prompt, c.last_reading), c.expected) << c.name;
  }
}

// After a reply the page's window of lines moves on by two lines, so the draft read next keeps
// less conversation than the message before it, and its last 10000 characters reach back into
// the text before the conversation.
TEST(ShortenPrompt, AnOverTheCapPromptStartsWithTextTheLastReadingKept) {
  std::string tools;
  // Lines of 14 characters until the block reaches at least 2500: 179 lines, 2506 characters.
  for (int i = 0; tools.size() < 2500; ++i) tools += fmt::format("tool line {:03}\n", i);
  auto prompt = [&](int first, int last, std::string_view ending) {
    return std::string(4000, 'h') + tools + conversation(first, last, ending).substr(4000);
  };
  const std::string message = shorten_prompt(prompt(1, 7, "Dod:"));
  ASSERT_EQ(message, std::string(4000, 'h') + "\n...\n" + conversation(2, 7, "Dod:").substr(4000));
  const std::string draft = prompt(3, 7, "User: \nDod:");  // 14017 characters
  const std::string from_line_3 = conversation(3, 7, "User: \nDod:").substr(4000);

  struct Case {
    const char* name;
    std::string last_reading;
    std::string kept;  // what follows the mark
  };
  const std::vector<Case> cases = {
      {"after the message: from the first line it kept", message, from_line_3},
      {"after the message and its tool note", message + " [READ_FILE: a.txt]\n(note)", from_line_3},
      {"nothing read yet: the plain cut", "", shorten_prompt(draft).substr(4005)},
      {"the last reading was whole: the plain cut", draft, shorten_prompt(draft).substr(4005)},
  };
  for (const Case& c : cases) {
    std::string shortened = shorten_prompt(draft, c.last_reading);
    EXPECT_EQ(shortened, std::string(4000, 'h') + "\n...\n" + c.kept) << c.name;
  }
  // The plain cut starts in the text before the conversation, which the message did not keep.
  EXPECT_TRUE(shorten_prompt(draft).substr(4005).starts_with("tool line")) << shorten_prompt(draft);
}

TEST(PromptDateTime, IsEnglishTwelveHourTime) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 11;
  local.tm_hour = 19;
  local.tm_min = 5;
  local.tm_isdst = -1;
  // tm_isdst of -1 lets mktime decide daylight saving, so the local 19:05 converts back to 07:05
  // PM.
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(prompt_date_time(when), "Friday, December 11, 2026, 07:05 PM");
  local.tm_hour = 0;
  local.tm_mday = 1;
  local.tm_mon = 0;
  when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  // Midnight shows as 12 AM. The day and the hour are both zero-padded to two digits.
  EXPECT_EQ(prompt_date_time(when), "Thursday, January 01, 2026, 12:05 AM");
}

}  // namespace
}  // namespace pennowl::agent
