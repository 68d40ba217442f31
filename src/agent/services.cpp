#include "agent/services.hpp"

#include <exception>

#include "memory/memory.hpp"
#include "runtime/model_call.hpp"
#include "web/web.hpp"

namespace pennowl::agent {

std::expected<std::string, std::string> AgentServices::run_model(const AgentRun& run,
                                                                 const std::string& prompt) {
  // The request already runs on a thread of its own that may block for minutes, so the runner
  // is waited for right here; anything thrown on the way becomes this call's error text.
  try {
    const RunRequest& request = run.request;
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
    if (request.progress != nullptr) {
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

platform::TimePoint AgentServices::now() {
  return platform::system_clock().now();
}

platform::Clock& AgentServices::clock() {
  return platform::system_clock();
}

}  // namespace pennowl::agent
