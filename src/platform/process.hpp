#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pennowl::platform {

// How a child's output stream is handled.
enum class OutputHandling { discard, capture };

// One program to start directly (never through a shell): the arguments reach it unchanged, and
// the working directory and environment are inherited.
struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program name itself
  // Standard input: the null device unless a file to read from is named.
  std::optional<std::filesystem::path> standard_input_file;
  OutputHandling standard_output = OutputHandling::capture;
  OutputHandling standard_error = OutputHandling::discard;
};

// How a started process ended and what it printed.
struct ProcessExit {
  // The exit code, or absent when the process was ended by a signal.
  std::optional<int> exit_code;
  std::string standard_output;
  std::string standard_error;

  bool succeeded() const { return exit_code == 0; }
};

// Starts the program, collects its output and waits for it to end. The error text, in the shared
// OS error form, means the process could not be started at all (missing program, no permission,
// not an executable); a process that started and failed is a ProcessExit with its exit code.
// Both captured streams are drained together, so a child that prints a lot never blocks.
std::expected<ProcessExit, std::string> run_process(const ProcessOptions& options);

}  // namespace pennowl::platform
