#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/path_text.hpp"
#include "platform/user_folders.hpp"
#include "temp_folder.hpp"

namespace pennowl::testing {

// Points the fake runner (built beside the tests) at a rules file and a record file of its own
// for the lifetime of the object, through the environment that runner processes inherit.
class FakeRunnerSetup {
 public:
  FakeRunnerSetup() {
    platform::set_environment_variable("PENNOWL_FAKE_RUNNER_RULES",
                                       platform::path_bytes(rules_path()));
    platform::set_environment_variable("PENNOWL_FAKE_RUNNER_RECORD",
                                       platform::path_bytes(record_path()));
    set_rules(nlohmann::json::array());
  }
  ~FakeRunnerSetup() {
    platform::set_environment_variable("PENNOWL_FAKE_RUNNER_RULES", std::nullopt);
    platform::set_environment_variable("PENNOWL_FAKE_RUNNER_RECORD", std::nullopt);
  }
  FakeRunnerSetup(const FakeRunnerSetup&) = delete;
  FakeRunnerSetup& operator=(const FakeRunnerSetup&) = delete;

  static std::filesystem::path program() { return PENNOWL_FAKE_RUNNER; }

  // A link to the fake runner under a path that contains "vulkan", as a GPU build is named.
  std::filesystem::path gpu_program() const { return link_to_program("runtime/llama-vulkan"); }

  // A link to it under a path without "vulkan", whatever the checkout's own path holds, for a
  // runner that gets no layer settings.
  std::filesystem::path cpu_program() const { return link_to_program("runtime/cpu"); }

  void set_rules(const nlohmann::json& rules) const { write_file(rules_path(), rules.dump()); }

  // The argument lists the runner received, oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line)) {
      calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return calls;
  }

  // The -p argument of every recorded model call.
  std::vector<std::string> prompts() const {
    std::vector<std::string> prompts;
    for (const auto& call : calls()) {
      for (size_t i = 0; i + 1 < call.size(); ++i) {
        if (call[i] == "-p")
          prompts.push_back(call[i + 1]);
      }
    }
    return prompts;
  }

  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  std::filesystem::path link_to_program(const std::string& folder) const {
    std::filesystem::path link = folder_ / folder / "llama-completion";
    std::error_code ignored;  // a link made earlier is just as good
    std::filesystem::create_directories(link.parent_path(), ignored);
    std::filesystem::create_symlink(program(), link, ignored);
    return link;
  }
  std::filesystem::path rules_path() const { return folder_ / "rules.json"; }
  std::filesystem::path record_path() const { return folder_ / "record.jsonl"; }

  TemporaryFolder folder_;
};

}  // namespace pennowl::testing
