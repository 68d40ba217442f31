/*
 * Tests the Windows command-line builder and reader against each other and against fixed forms.
 * windows_command_line quotes each argument and joins them after the program path.
 * split_windows_command_line splits a line back by the backslash-and-quote rules.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_line.hpp"

namespace pennowl::platform {
namespace {

// Arguments that a careless quoting would change on their way to a Windows child.
const std::vector<std::string> k_hostile_arguments = {
    "",
    "plain",
    "two words",
    "tab\there",
    "line\nfeed",
    "vertical\vtab",
    "\"",
    "\"\"",
    "\"quoted\"",
    "say \"hi\" now",
    "\\",
    "\\\\",
    "trailing\\",
    "trailing two\\\\",
    "C:\\Program Files\\Pennowl\\",
    "\\\\server\\share\\folder with space\\",
    "back\\\"quote",
    "back\\\\\"quote",
    "a\\\\b c",
    "\\\"\\\\\"",
    "ends with quote\"",
    "  leading and trailing  ",
    "ü ö ä 日本語 🦉",
    "%PATH% ^& | < > ( )",
    "--prompt=User: \"hi\"\\n",
};

// The program path has spaces, so it must survive quoting too. That is why the count is the number
// of arguments plus one.
TEST(WindowsCommandLine, EveryArgumentReadsBackUnchanged) {
  std::string line =
      windows_command_line("C:\\Program Files\\Pennowl\\llama-completion.exe", k_hostile_arguments);
  std::vector<std::string> read = split_windows_command_line(line);
  ASSERT_EQ(read.size(), k_hostile_arguments.size() + 1) << line;
  EXPECT_EQ(read[0], "C:\\Program Files\\Pennowl\\llama-completion.exe");
  for (size_t i = 0; i < k_hostile_arguments.size(); ++i)
    EXPECT_EQ(read[i + 1], k_hostile_arguments[i]) << "argument " << i << " in " << line;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  // A backslash is doubled only when a quote follows it, including the closing quote. For example,
  // a\"b becomes a\\\"b inside quotes: two backslashes for the one, and one more to escape the
  // quote.
  const Case cases[] = {
      {"plain", "plain"},
      {"C:\\path\\to\\file", "C:\\path\\to\\file"},  // backslashes alone stay as they are
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},      // the backslash before a quote is doubled
      {"end\\ with", "\"end\\ with\""},  // one not before a quote is not
      {"folder with space\\", "\"folder with space\\\\\""},  // nor is one before the closing quote
  };
  for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
}

TEST(WindowsCommandLine, ReadsTheRuntimesOwnForms) {
  struct Case {
    std::string line;
    std::vector<std::string> arguments;
  };
  // Three backslashes before a quote give one backslash and a literal quote. Backslashes with no
  // quote after them stay as they are. Inside quotes, a doubled quote gives one quote. Runs of
  // spaces and tabs separate arguments, and trailing blanks add no empty argument.
  const Case cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"C:\\a b\\prog.exe\" x", {"C:\\a b\\prog.exe", "x"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
      {"prog a\\\\b", {"prog", "a\\\\b"}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},
      {"prog \"\"", {"prog", ""}},
      {"prog   spaced\t\tout  ", {"prog", "spaced", "out"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_windows_command_line(c.line), c.arguments) << c.line;
}

}  // namespace
}  // namespace pennowl::platform
