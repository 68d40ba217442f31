#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/progress.hpp"
#include "platform/cancel.hpp"
#include "platform/local_time.hpp"
#include "runtime/model_call.hpp"
#include "workspace/workspace.hpp"

// The state of one chat request and the outside operations it calls.

namespace pennowl::agent {

// The state of one chat request.
struct AgentRun {
  std::string user_prompt;
  std::string model_path;
  std::optional<std::int32_t> gpu_layers;
  std::filesystem::path runner;
  workspace::FolderScope scope;
  std::string assistant_name;
  bool web_enabled = true;
  std::string base_prompt;
  std::vector<std::string> allowed_addresses;
  std::chrono::minutes keep_loaded = runtime::k_default_keep_loaded;
  std::shared_ptr<core::EventSink> status_events;
  // The request's stop signal and the reply it shows while it runs; absent in some tests.
  platform::CancelSignal* cancel = nullptr;
  ProgressReporter* progress = nullptr;

  // Filled by the loop.
  std::string raw_text;
  std::string reply;
  std::vector<std::string> notes;
  std::string last_note;
  bool web_used = false;
  int continuations = 0;
  // Set when the loop ended because the request was stopped.
  bool stopped = false;
};

// Everything a request does outside itself. The defaults are the real operations; tests replace
// the ones that would reach the network.
class AgentServices {
 public:
  virtual ~AgentServices() = default;

  // One model call, blocking until it ends (on the kept-loaded host or the runner), showing its
  // text as it comes; anything thrown becomes the error text.
  virtual std::expected<std::string, std::string> run_model(const AgentRun& run,
                                                            const std::string& prompt);
  virtual std::expected<std::string, std::string> write_file(const std::string& name,
                                                             const std::string& text,
                                                             const workspace::FolderScope& scope);
  virtual std::expected<workspace::AgentFileText, std::string> read_file(
      const std::string& path, const workspace::FolderScope& scope);
  virtual std::expected<workspace::AgentFolderListing, std::string> list_folder(
      const std::string& folder, const workspace::FolderScope& scope);
  virtual std::expected<std::string, std::string> web_search(const std::string& query);
  virtual std::expected<std::string, std::string> read_web_page(const std::string& address);
  virtual std::expected<void, std::string> append_memory_note(const std::string& name,
                                                              const std::string& note);
  virtual platform::TimePoint now();
  // Paces the reply's progress events.
  virtual platform::Clock& clock();
};

}  // namespace pennowl::agent
