#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agent/run.hpp"
#include "core/json.hpp"
#include "platform/local_time.hpp"
#include "workspace/workspace.hpp"

// The outside operations one chat request calls.

namespace pennowl::agent {

// The `model_call` event of one model call of a request: {"requestId", "index" (0 for the first
// call), "read_tokens", "reused_tokens", "prompt_ms", "generated_tokens", "generation_ms",
// "device"}.
Json model_call_payload(const std::optional<std::string>& request_id, int index,
                        const runtime::CompletionFigures& figures);

// Everything a request does outside itself. The defaults are the real operations; tests replace
// the ones that would reach the network.
class AgentServices {
 public:
  virtual ~AgentServices() = default;

  // One model call, blocking until it ends (on the kept-loaded host or the runner), showing its
  // text after the reply so far as it comes; anything thrown becomes the error text.
  virtual std::expected<std::string, std::string> run_model(const AgentRun& run,
                                                            const std::string& prompt);
  // Has the kept-loaded model read the request's first prompt without replying.
  virtual std::expected<void, std::string> read_ahead(const RunRequest& request);
  // The prompt the kept-loaded model's slot read last, "" when none is known.
  virtual std::string last_prompt_read(runtime::HostSlot slot);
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
