#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

// The real model runner and host and the scripted test models that scripts/prepare builds, as
// found beside the tests' build or the checkout's own build.

namespace pennowl::testing {

struct RealRuntime {
  std::filesystem::path runner;
  std::filesystem::path server;
  std::filesystem::path tiny_model;         // every call: "Let me look at that file for you. […]"
  std::filesystem::path looping_model;      // one sentence over and over, slowly enough to stop
  std::filesystem::path broken_text_model;  // a reply holding a byte sequence that is not UTF-8

  static std::filesystem::path first_existing(std::initializer_list<std::string> relative) {
    for (const std::filesystem::path base : {PENNOWL_BINARY_DIR, PENNOWL_SOURCE_DIR "/build"}) {
      for (const std::string& path : relative) {
        if (std::filesystem::exists(base / path))
          return base / path;
      }
    }
    return {};
  }

  static RealRuntime find() {
    RealRuntime found;
    found.runner = first_existing({"runtime/llama-vulkan/llama-completion"});
    found.server = first_existing({"runtime/llama-vulkan/llama-server"});
    found.tiny_model = first_existing({"test-model/scripted.gguf"});
    found.looping_model = first_existing({"test-model/scripted-looping.gguf"});
    found.broken_text_model = first_existing({"test-model/scripted-broken.gguf"});
    return found;
  }

  bool has_programs() const { return !runner.empty() && !server.empty(); }
  bool has_models() const { return !tiny_model.empty() && !looping_model.empty(); }
};

}  // namespace pennowl::testing
