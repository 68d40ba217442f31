#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "runtime/remote/remote_server.hpp"

// The companion's side of a chat: one request runs from the page's prompt to the finished reply.
// It assembles the prompt (memory, folders, date), calls the model, runs the file, web and
// memory tags the model writes and continues the model with what they gave, and sends the reply
// as it grows (`reply_progress`) and each action as it finishes (`file_activity`,
// `memory_updated`). A request can be stopped by its id.

namespace pennowl::agent {

class AgentServices;

// The arguments of one chat request, as the page sends them.
struct AskAgentRequest {
  std::string prompt;
  std::optional<std::string> model_path;
  std::optional<std::string> llama_path;
  std::optional<std::vector<std::string>> allowed_folders;
  std::optional<std::string> active_folder;
  std::optional<bool> web_enabled;
  std::optional<std::int32_t> gpu_layers;
  // The id that the request's reply_progress events carry and that stop_reply names.
  std::optional<std::string> request_id;
  // How long the model stays loaded after a call; 0 runs the one-shot runner for every call.
  std::optional<std::uint64_t> keep_loaded_minutes;
  // Where the model host's status events and each model call's figures (`model_call`) go (the
  // page's sink); may be null.
  std::shared_ptr<core::EventSink> status_events;
  // Read the whole conversation again for every call, reusing only an unchanged beginning.
  std::optional<bool> exact_prompt;
  // "chat" (the default) or what else the request is for (a task run, a check): the kept-loaded
  // host reads each kind in a place of its own, so one never costs the other its reading.
  std::optional<std::string> purpose;
};

// Runs one chat request to the companion's finished reply. A stopped request answers with the
// text shown so far and "\n\n(stopped)", or fails with "Stopped before any reply was written."
// when nothing was shown yet.
std::expected<std::string, std::string> ask_agent(const AskAgentRequest& request,
                                                  core::EventSink& events);

// The same with the given outside operations (tests replace the ones that reach the network).
std::expected<std::string, std::string> ask_agent(const AskAgentRequest& request,
                                                  core::EventSink& events, AgentServices& services);

// One short completion on a model server, to show that it answers (the Test of the Settings
// view): the text it wrote, or the error text naming its address. stop_reply with the same id
// stops it.
std::expected<std::string, std::string> test_model_server(
    const runtime::ModelServer& server, const std::optional<std::string>& request_id);

// Has the kept-loaded model read the prompt that this request would begin with, so that the
// request reads only what changed after it (`read_ahead`). Does nothing when the model is not to
// stay loaded or the host cannot be used (the one-shot runner is never started for it), for a
// prompt read already, and when a request takes the host meanwhile.
std::expected<void, std::string> read_ahead(const AskAgentRequest& request);
std::expected<void, std::string> read_ahead(const AskAgentRequest& request,
                                            AgentServices& services);

// Stops the request with this id, or every request when none is given (`stop_reply`).
std::expected<void, std::string> stop_reply(const std::optional<std::string>& request_id);

}  // namespace pennowl::agent
