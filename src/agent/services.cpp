/*
 * Provides the real outside operations of a chat request. Most methods pass straight through to
 * the workspace, web, memory and runtime modules, and their results, including error texts, come
 * back unchanged. The two model methods first build a runtime::ModelCall from the request's
 * settled fields, so the blocking call and the read-ahead use the same server, runner, slot and
 * cancel signal. Exceptions thrown during either model method are caught and returned as the error
 * text.
 */
#include "agent/services.hpp"

#include <exception>

#include "memory/memory.hpp"
#include "runtime/model_call.hpp"
#include "web/web.hpp"

namespace pennowl::agent {

namespace {

// Copies the request's model settings into a call. Only the prompt comes from outside, which lets
// read_ahead pass the base prompt while run_model passes each turn's prompt.
runtime::ModelCall model_call_of(const RunRequest& request, const std::string& prompt) {
  runtime::ModelCall call;
  call.server = request.server;
  call.runner = request.runner;
  call.model_path = request.model_path;
  call.prompt = prompt;
  call.layers = request.gpu_layers;
  call.assistant_name = request.assistant_name;
  call.keep_loaded = request.keep_loaded;
  call.cancel = request.cancel;
  call.status_events = request.status_events;
  call.slot = request.slot;
  call.exact_prompt = request.exact_prompt;
  return call;
}

}  // namespace

// When the request has no id, requestId is set to null, so a listener always finds the key. The
// figures pass through as they are, with predicted_ms sent as generation_ms and placement sent as
// device.
Json model_call_payload(const std::optional<std::string>& request_id, int index,
                        const runtime::CompletionFigures& figures) {
  Json payload = Json::object();
  payload["requestId"] = request_id ? Json(*request_id) : Json(nullptr);
  payload["index"] = index;
  payload["read_tokens"] = figures.read_tokens;
  payload["reused_tokens"] = figures.reused_tokens;
  payload["prompt_ms"] = figures.prompt_ms;
  payload["generated_tokens"] = figures.generated_tokens;
  payload["generation_ms"] = figures.predicted_ms;
  payload["device"] = figures.placement;  // "CPU", "llvmpipe · 23 of 23 layers"
  return payload;
}

std::expected<std::string, std::string> AgentServices::run_model(const AgentRun& run,
                                                                 const std::string& prompt) {
  // The request already runs on a thread of its own that may block for minutes, so the runner
  // is waited for right here; anything thrown on the way becomes this call's error text.
  try {
    const RunRequest& request = run.request;
    runtime::ModelCall call = model_call_of(request, prompt);
    if (request.status_events) {
      // The first call is 0; each continuation counts one more before it calls the model.
      call.on_figures =
          [&request, index = run.state.continuations](const runtime::CompletionFigures& figures) {
            request.status_events->emit("model_call",
                                        model_call_payload(request.request_id, index, figures));
          };
    }
    if (request.progress != nullptr) {
      // Captures run by reference. The callback lives only in the local call and call_model blocks
      // until the call ends, so the reference stays valid. Each piece of output is shown after the
      // reply gathered from earlier calls.
      call.on_output = [&run](std::string_view output) {
        run.request.progress->update(
            reply_so_far(run.state.reply, output, run.request.assistant_name));
      };
    }
    return runtime::call_model(call);
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

std::expected<void, std::string> AgentServices::read_ahead(const RunRequest& request) {
  try {
    // Builds the call from the request's base prompt rather than from a turn's prompt. As in
    // run_model, an exception becomes the error text.
    return runtime::read_ahead(model_call_of(request, request.base_prompt));
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

std::string AgentServices::last_prompt_read(runtime::HostSlot slot) {
  return runtime::last_prompt_read(slot);
}

std::expected<std::string, std::string> AgentServices::write_file(
    const std::string& name, const std::string& text, const workspace::FolderScope& scope) {
  return workspace::agent_write_file(name, text, scope);
}

std::expected<workspace::AgentFileText, std::string> AgentServices::read_file(
    const std::string& path, const workspace::FolderScope& scope) {
  return workspace::agent_read_file(path, scope);
}

std::expected<workspace::AgentFolderListing, std::string> AgentServices::list_folder(
    const std::string& folder, const workspace::FolderScope& scope) {
  return workspace::agent_list_folder(folder, scope);
}

std::expected<std::string, std::string> AgentServices::web_search(const std::string& query) {
  return web::web_search(query);
}

std::expected<std::string, std::string> AgentServices::read_web_page(const std::string& address) {
  return web::read_web_page(address);
}

std::expected<void, std::string> AgentServices::append_memory_note(const std::string& name,
                                                                   const std::string& note) {
  return memory::append_memory_note(name, note);
}

// Both this and clock() use the platform's system clock, so the times they give agree.
platform::TimePoint AgentServices::now() {
  return platform::system_clock().now();
}

platform::Clock& AgentServices::clock() {
  return platform::system_clock();
}

}  // namespace pennowl::agent
