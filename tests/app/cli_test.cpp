/*
 * Tests the three command-line entry points. `run_call` answers one command with a single JSON
 * line and an exit code. `run_batch` answers each input line with its 1-based line number and
 * carries on after bad lines. `run_diag` feeds each line's args to a named diagnostic function and
 * rejects unknown names on stderr.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "app/cli.hpp"
#include "temp_folder.hpp"

namespace pennowl::app {
namespace {

// Every stdout line must be JSON; a non-JSON line makes `Json::parse` throw and fails the test.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(Json::parse(line));
  return lines;
}

// `arguments` nullopt means no argument text is given at all.
struct CallCase {
  const char* name;
  std::optional<std::string> arguments;
  int exit_code;
  const char* out;  // exact stdout, or nullptr for none
};

TEST(Cli, CallAnswersWithOneLineAndTheExitCode) {
  testing::ScopedDataDir data_dir;
  // Command names are case-sensitive. Extra argument keys are ignored, and a command's own failure
  // exits 1 with an error object. Argument text that is not a JSON object exits 2.
  const CallCase cases[] = {
      {"stop_heartbeat", std::nullopt, 0, "{\"ok\":\"Heartbeat stopped\"}\n"},
      {"stop_heartbeat", "{\"ignored\": 1}", 0, "{\"ok\":\"Heartbeat stopped\"}\n"},
      {"Stop_heartbeat", "{}", 1, "{\"error\":\"command Stop_heartbeat not found\"}\n"},
      {"start_heartbeat", "{\"intervalMinutes\": 0}", 1,
       "{\"error\":\"Interval must be at least 1 minute\"}\n"},
      // Usage errors print nothing on stdout and exit 2.
      {"stop_heartbeat", "{not json", 2, nullptr},
      {"stop_heartbeat", "[1, 2]", 2, nullptr},
      {"stop_heartbeat", "\"text\"", 2, nullptr},
  };
  for (const CallCase& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run_call(c.name, c.arguments, 0, out, err), c.exit_code) << c.name;
    if (c.out != nullptr) {
      EXPECT_EQ(out.str(), c.out);
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(out.str(), "");
      std::string error = err.str();
      // A usage error writes exactly one line to stderr.
      EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    }
  }
}

TEST(Cli, BatchCarriesStateAcrossLinesAndKeepsGoingAfterBadOnes) {
  testing::ScopedDataDir data_dir;
  // The bad lines in order are: not JSON, no command, `factory_reset` missing `deleteModels`, args
  // given as an array, and an interval of 0.
  std::istringstream in(
      "{\"command\":\"stop_heartbeat\"}\n"
      "this is not json\n"
      "{\"args\":{}}\n"
      "{\"command\":\"factory_reset\",\"args\":{}}\n"
      "{\"command\":\"start_heartbeat\",\"args\":[1]}\n"
      "{\"command\":\"start_heartbeat\",\"args\":{\"intervalMinutes\":0}}\n");
  std::ostringstream out;
  // Failed lines still produce answers, and the batch exits 0.
  EXPECT_EQ(run_batch(in, out), 0);
  auto lines = json_lines(out.str());
  ASSERT_EQ(lines.size(), 6u);
  // Line numbers are 1-based and follow input order, including for lines that failed.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["line"], i + 1);
  EXPECT_EQ(lines[0]["ok"], "Heartbeat stopped");
  EXPECT_TRUE(lines[1].contains("error"));
  EXPECT_TRUE(lines[2].contains("error"));
  EXPECT_EQ(lines[3]["error"].get<std::string>().rfind(
                "invalid argument deleteModels for command factory_reset", 0),
            0u);
  EXPECT_TRUE(lines[4].contains("error"));
  EXPECT_EQ(lines[5]["error"], "Interval must be at least 1 minute");
}

TEST(Cli, DiagAnswersEachLineAndRejectsUnknownFunctions) {
  std::vector<DiagFunction> functions = {
      {"echo_upper", [](const Json& arguments) -> std::expected<Json, std::string> {
         // Reads the first positional argument as text; a non-string yields the error checked
         // below.
         auto text = diag_text(arguments, 0);
         if (!text)
           return std::unexpected(text.error());
         std::string upper = *text;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return Json(upper);
       }}};
  std::istringstream in("{\"args\":[\"abc\"]}\n{\"args\":[5]}\nnope\n");
  std::ostringstream out, err;
  // The exit is 2 even though the first line succeeded; every line is still answered, including
  // the unparseable third one.
  EXPECT_EQ(run_diag("echo_upper", functions, in, out, err), 2);
  auto lines = json_lines(out.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Json::parse("{\"ok\":\"ABC\"}"));
  // The error counts arguments from 1, so index 0 is reported as "argument 1".
  EXPECT_EQ(lines[1], Json::parse("{\"error\":\"argument 1 must be a string\"}"));
  EXPECT_TRUE(lines[2].contains("error"));

  std::istringstream none("");
  std::ostringstream out2, err2;
  // An unknown function name exits 2 with one stderr message and no stdout.
  EXPECT_EQ(run_diag("missing", functions, none, out2, err2), 2);
  EXPECT_EQ(err2.str(), "pennowl diag: unknown function missing\n");
}

}  // namespace
}  // namespace pennowl::app
