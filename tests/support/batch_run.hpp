#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "temp_folder.hpp"

// Runs the built program's `batch` subcommand, for tests of the whole program with its real
// runner and host.

namespace pennowl::testing {

// Writes the command lines to a file in `io`, runs `program batch` on it and gives its standard
// output; a run that fails or exits with an error fails the test.
inline std::string run_batch(const std::filesystem::path& program, const std::filesystem::path& io,
                             const std::vector<nlohmann::json>& commands) {
  std::string input;
  for (const nlohmann::json& command : commands) input += command.dump() + "\n";
  write_file(io / "input.jsonl", input);
  platform::ProcessOptions options;
  options.program = program;
  options.arguments = {"batch"};
  options.standard_input_file = io / "input.jsonl";
  auto finished = platform::run_process(options);
  EXPECT_TRUE(finished) << finished.error();
  if (!finished)
    return {};
  EXPECT_EQ(finished->exit_code, 0) << finished->standard_output;
  return finished->standard_output;
}

}  // namespace pennowl::testing
