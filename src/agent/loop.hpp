#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "core/events.hpp"
#include "platform/local_time.hpp"
#include "workspace/workspace.hpp"

// The parts of one chat request: its state, the outside operations it calls, the tag runner,
// the loop over model calls and the finishing of the reply.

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

  // Filled by the loop.
  std::string raw_text;
  std::string reply;
  std::vector<std::string> notes;
  std::string last_note;
  bool web_used = false;
  int continuations = 0;
};

// Everything a request does outside itself. The defaults are the real operations; tests replace
// the ones that would reach the network.
class AgentServices {
 public:
  virtual ~AgentServices() = default;

  // One model call, blocking until the runner exits; anything thrown becomes the error text.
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
};

// What running the tags of one model call gave.
struct ToolOutcome {
  std::string note;
  bool ran = false;
  bool web_read = false;
};

struct TagPermissions {
  bool first_call = true;
  bool writes_allowed = true;
  bool web_allowed = true;
};

// Runs the file and web tags of one cleaned model text, sending a file_activity event as each
// action finishes.
ToolOutcome run_tags(const std::string& cleaned, const workspace::FolderScope& scope,
                     const TagPermissions& permissions,
                     const std::vector<std::string>& allowed_addresses, AgentServices& services,
                     core::EventSink& events);

// The refusal's list of openable addresses: the last 8, newest first.
std::string address_list_text(const std::vector<std::string>& allowed_addresses);

// The prompt of the next continuation.
std::string continuation_prompt(const AgentRun& run);

// Runs the tags of the first model text and continues the model while tags ran (at most three
// continuations). Fails only with a model call's error text.
std::expected<void, std::string> run_tool_loop(AgentRun& run, const std::string& first_text,
                                               AgentServices& services, core::EventSink& events);

// Saves the memory notes the model asked for and adds the grounding notice when due.
std::string finish_reply(AgentRun& run, AgentServices& services, core::EventSink& events);

// The whole request with the given services.
std::expected<std::string, std::string> ask_agent(const AskAgentRequest& request,
                                                  core::EventSink& events, AgentServices& services);

}  // namespace pennowl::agent
