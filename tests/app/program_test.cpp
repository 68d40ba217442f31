// Runs the built `pennowl` program for what only the whole program shows: its usage errors and
// the scripting subcommands reading input that once crashed them.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "temp_folder.hpp"

namespace {

using nlohmann::json;
using pennowl::testing::ScopedDataDir;
using pennowl::testing::TemporaryFolder;

// Runs the built program from PENNOWL_BINARY_DIR and captures standard error. Any input is written
// to a file in a temporary folder and used as standard input. A failed launch is recorded as a
// test failure and returns a default ProcessExit.
pennowl::platform::ProcessExit run_pennowl(std::vector<std::string> arguments,
                                           const std::optional<std::string>& input = {}) {
  TemporaryFolder io;
  pennowl::platform::ProcessOptions options;
  options.program = std::filesystem::path(PENNOWL_BINARY_DIR) / "pennowl";
  options.arguments = std::move(arguments);
  options.standard_error = pennowl::platform::OutputHandling::capture;
  if (input) {
    pennowl::testing::write_file(io / "input.txt", *input);
    options.standard_input_file = io / "input.txt";
  }
  auto finished = pennowl::platform::run_process(options);
  EXPECT_TRUE(finished) << finished.error();
  return finished ? std::move(*finished) : pennowl::platform::ProcessExit{};
}

// depth opening brackets, then depth closing ones; for example, 3 gives [[[]]]. The tests use
// 50,000 to go well past the 512-level limit.
std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(Program, UsageErrorsAreOneShortLine) {
  ScopedDataDir data;
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // the line, without its line feed
  };
  // Each case must exit with code 2, write nothing to standard output, and write exactly its
  // message plus one line feed to standard error.
  const Case cases[] = {
      {{"call", "stop_heartbeat", "--stay", "-1"},
       "pennowl: --stay: expected a number of seconds, 0 or more, not -1 (see pennowl --help)"},
      {{"call", "stop_heartbeat", "--stay", "soon"},
       "pennowl: --stay: expected a number of seconds, 0 or more, not soon (see pennowl --help)"},
      {{"call"}, "pennowl: name is required (see pennowl --help)"},
      {{"serve", "--port", "99999"},
       "pennowl: --port: Value 99999 not in range 0 to 65535 (see pennowl --help)"},
      {{"fly"}, "pennowl: The following argument was not expected: fly (see pennowl --help)"},
      {{"call", "stop_heartbeat", "{\"x\":" + nested_arrays(50'000) + "}"},
       "pennowl call: the arguments are nested deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    // The trace shows the first argument and at most 20 characters of the last, so the deeply
    // nested case stays short.
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back().substr(0, 20));
    auto finished = run_pennowl(c.arguments);
    EXPECT_EQ(finished.exit_code, 2);
    EXPECT_EQ(finished.standard_output, "");
    EXPECT_EQ(finished.standard_error, c.error + "\n");
  }
  // A fractional --stay is accepted; the call then prints its JSON answer on one line and exits 0.
  auto stayed = run_pennowl({"call", "stop_heartbeat", "--stay", "0.01"});
  EXPECT_EQ(stayed.exit_code, 0);
  EXPECT_EQ(stayed.standard_output, "{\"ok\":\"Heartbeat stopped\"}\n");
}

// A line nested 50,000 levels deep used to end `batch` with a segmentation fault, losing every
// later line.
TEST(Program, BatchAnswersADeepLineAndGoesOn) {
  ScopedDataDir data;
  // Two input lines: the first nests 50,000 arrays inside its args, and the second is a plain call
  // that must still be answered.
  std::string input = "{\"command\":\"stop_heartbeat\",\"args\":{\"x\":" + nested_arrays(50'000) +
                      "}}\n{\"command\":\"stop_heartbeat\"}\n";
  auto finished = run_pennowl({"batch"}, input);
  ASSERT_EQ(finished.exit_code, 0) << finished.standard_error;
  std::vector<json> lines;
  std::istringstream output(finished.standard_output);
  // Each output line is one JSON object carrying its input line number, so the deep line's error
  // and the second line's answer are checked together.
  for (std::string line; std::getline(output, line);) lines.push_back(json::parse(line));
  EXPECT_EQ(lines, (std::vector<json>{
                       {{"line", 1}, {"error", "the line is nested deeper than 512 levels"}},
                       {{"line", 2}, {"ok", "Heartbeat stopped"}},
                   }));
}

}  // namespace
