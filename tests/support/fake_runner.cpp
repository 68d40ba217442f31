// A stand-in for the model runner in tests. It appends the arguments it got, as one JSON array
// per line, to the file named by PENNOWL_FAKE_RUNNER_RECORD, then answers by the first matching
// rule of the JSON array in the file named by PENNOWL_FAKE_RUNNER_RULES. A rule's conditions
// (all optional, all must hold):
//   "prompt_contains": text found in the -p argument
//   "prompt_lacks":    text not found in the -p argument
//   "argument":        an argument that must be present (e.g. "--list-devices")
//   "call":            this is the Nth invocation recorded in the record file (from 1)
//   "ngl":             the value after -ngl, or null for "no -ngl given"
// and its answer: "stdout", "stderr" (texts, "repeat" times), "exit_code", "sleep_ms" (before
// printing), "sleep_after_ms" (after printing, so a reader sees the output while it waits).
// Without a matching rule it prints "no rule matched" on stderr and exits with 3.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Windows' C runtime names these O_NOINHERIT and O_BINARY; POSIX has no text mode.
#ifndef O_CLOEXEC
#define O_CLOEXEC O_NOINHERIT
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

using Json = nlohmann::json;

std::optional<std::string> argument_after(const std::vector<std::string>& arguments,
                                          const std::string& flag) {
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == flag)
      return arguments[i + 1];
  }
  return std::nullopt;
}

// Appends the record in one write, so that concurrent runners never interleave lines.
int record(const std::vector<std::string>& arguments) {
  const char* path = std::getenv("PENNOWL_FAKE_RUNNER_RECORD");
  if (path == nullptr)
    return 0;
  int calls = 0;
  {
    std::ifstream existing(path);
    std::string line;
    while (std::getline(existing, line)) ++calls;
  }
  std::string line = Json(arguments).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_BINARY, 0644);
  if (fd >= 0) {
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
  }
  return calls + 1;
}

bool matches(const Json& rule, const std::vector<std::string>& arguments, int call) {
  std::string prompt = argument_after(arguments, "-p").value_or("");
  if (rule.contains("prompt_contains") &&
      prompt.find(rule["prompt_contains"].get<std::string>()) == std::string::npos) {
    return false;
  }
  if (rule.contains("prompt_lacks") &&
      prompt.find(rule["prompt_lacks"].get<std::string>()) != std::string::npos) {
    return false;
  }
  if (rule.contains("argument")) {
    bool found = false;
    for (const auto& argument : arguments) found = found || argument == rule["argument"];
    if (!found)
      return false;
  }
  if (rule.contains("call") && rule["call"].get<int>() != call)
    return false;
  if (rule.contains("ngl")) {
    std::optional<std::string> ngl = argument_after(arguments, "-ngl");
    if (rule["ngl"].is_null() ? ngl.has_value() : ngl != rule["ngl"].get<std::string>()) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int call = record(arguments);

  Json rules = Json::array();
  if (const char* path = std::getenv("PENNOWL_FAKE_RUNNER_RULES"); path != nullptr) {
    std::ifstream file(path);
    rules = Json::parse(file, nullptr, false);
    if (rules.is_discarded()) {
      std::cerr << "fake runner: the rules file is not valid JSON\n";
      return 4;
    }
  }
  for (const Json& rule : rules) {
    if (!matches(rule, arguments, call))
      continue;
    if (rule.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rule["sleep_ms"].get<int>()));
    }
    int repeat = rule.value("repeat", 1);
    std::string out = rule.value("stdout", "");
    std::string err = rule.value("stderr", "");
    for (int i = 0; i < repeat; ++i) {
      std::cout << out;
      std::cerr << err;
    }
    std::cout.flush();
    if (rule.contains("sleep_after_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rule["sleep_after_ms"].get<int>()));
    }
    return rule.value("exit_code", 0);
  }
  std::cerr << "no rule matched\n";
  return 3;
}
