// The whole road of one chat message through the real program, the real runner and the scripted
// test model, whose every call prints "Let me look at that file for you. [READ_FILE: notes.txt]".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "temp_folder.hpp"

namespace {

using nlohmann::json;
using pennowl::testing::ScopedDataDir;
using pennowl::testing::TemporaryFolder;
using pennowl::testing::write_file;

std::filesystem::path first_existing(std::initializer_list<std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    if (std::filesystem::exists(candidate))
      return candidate;
  }
  return {};
}

TEST(EndToEnd, AChatMessageRunsTheModelsTagThroughTheRealRunner) {
  const std::filesystem::path binary_dir = PENNOWL_BINARY_DIR;
  const std::filesystem::path source_dir = PENNOWL_SOURCE_DIR;
  auto runner = first_existing({binary_dir / "runtime/llama-vulkan/llama-completion",
                                source_dir / "build/runtime/llama-vulkan/llama-completion"});
  if (runner.empty()) {
    GTEST_SKIP() << "the model runner is not built; run scripts/build-runner";
  }
  auto model = first_existing(
      {binary_dir / "test-model/scripted.gguf", source_dir / "build/test-model/scripted.gguf"});
  ASSERT_FALSE(model.empty()) << "the test model is missing; run scripts/make-test-model";

  ScopedDataDir data;
  TemporaryFolder work;
  TemporaryFolder io;
  write_file(work / "notes.txt", "Buy owl food.");
  std::string folder = work.path().string();
  json ask = {{"prompt", "Sam: what is in notes.txt?\nHoot:"},
              {"modelPath", model.string()},
              {"llamaPath", runner.string()},
              {"allowedFolders", json::array({folder})},
              {"webEnabled", false},
              // The one-shot runner for every call; the kept-loaded host has tests of its own.
              {"keepLoadedMinutes", 0}};
  std::string input =
      json({{"command", "set_names"}, {"args", {{"assistant", "Hoot"}, {"user", "Sam"}}}}).dump() +
      "\n" + json({{"command", "add_folder"}, {"args", {{"path", folder}}}}).dump() + "\n" +
      json({{"command", "ask_agent"}, {"args", ask}}).dump() + "\n";
  write_file(io / "input.jsonl", input);

  pennowl::platform::ProcessOptions options;
  options.program = binary_dir / "pennowl";
  options.arguments = {"batch"};
  options.standard_input_file = io / "input.jsonl";
  auto finished = pennowl::platform::run_process(options);
  ASSERT_TRUE(finished) << finished.error();
  ASSERT_EQ(finished->exit_code, 0);

  std::vector<json> lines;
  std::istringstream output(finished->standard_output);
  std::vector<std::string> progress;
  for (std::string line; std::getline(output, line);) {
    json parsed = json::parse(line);
    if (parsed.value("event", "") == "reply_progress") {
      progress.push_back(parsed["payload"]["text"].get<std::string>());
    } else {
      lines.push_back(std::move(parsed));
    }
  }
  std::string reply_line = "Let me look at that file for you.";
  std::vector<json> expected{
      {{"line", 1}, {"ok", nullptr}},
      {{"line", 2}, {"ok", "Folder added: " + folder}},
      {{"event", "file_activity"},
       {"payload",
        {{"kind", "read"},
         {"path", (work / "notes.txt").string()},
         {"ok", true},
         {"detail", "read"}}}},
      // The continuation prints the same line; its read tag does nothing after the first call.
      {{"line", 3}, {"ok", reply_line + "\n\n" + reply_line}},
  };
  EXPECT_EQ(lines, expected) << finished->standard_output;
  // The runner's output was shown as it came, and only as the finished reply shows it.
  ASSERT_FALSE(progress.empty());
  for (const std::string& text : progress) {
    EXPECT_TRUE((reply_line + "\n\n" + reply_line).starts_with(text)) << text;
  }
}

}  // namespace
