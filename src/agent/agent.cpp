#include "agent/agent.hpp"

#include <exception>
#include <system_error>

#include "agent/loop.hpp"
#include "agent/prompt.hpp"
#include "agent/requests.hpp"
#include "memory/memory.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "runtime/model_call.hpp"
#include "runtime/runner.hpp"
#include "web/web.hpp"

namespace pennowl::agent {

namespace {

constexpr std::string_view k_no_model =
    "No model is selected yet. Open the Models tab and drag in a .gguf model file.";
constexpr std::string_view k_no_runner =
    "The model runner (llama-completion) was not found. It should be in the runtime folder next "
    "to Pennowl. Reinstall the app, or set its path in Settings under Advanced.";

constexpr std::string_view k_stopped_before_text = "Stopped before any reply was written.";
constexpr std::string_view k_stopped_mark = "\n\n(stopped)";
// A longer time is as good as "keep it loaded"; the limit keeps the clock arithmetic in range.
constexpr std::uint64_t k_keep_loaded_limit_minutes = 1'000'000;

// The answer of a stopped request: what the page shows, marked as stopped.
std::expected<std::string, std::string> stopped_answer(const ProgressReporter& progress) {
  if (progress.shown().empty())
    return std::unexpected(std::string(k_stopped_before_text));
  return progress.shown() + std::string(k_stopped_mark);
}

bool path_has_entry(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !error;
}

}  // namespace

std::expected<std::string, std::string> AgentServices::run_model(const AgentRun& run,
                                                                 const std::string& prompt) {
  // The request already runs on a thread of its own that may block for minutes, so the runner
  // is waited for right here; anything thrown on the way becomes this call's error text.
  try {
    runtime::ModelCall call;
    call.runner = run.runner;
    call.model_path = run.model_path;
    call.prompt = prompt;
    call.layers = run.gpu_layers;
    call.assistant_name = run.assistant_name;
    call.keep_loaded = run.keep_loaded;
    call.cancel = run.cancel;
    call.status_events = run.status_events;
    if (run.progress != nullptr) {
      call.on_output = [&run](std::string_view output) {
        run.progress->update(reply_so_far(run.reply, output, run.assistant_name));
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

std::expected<void, std::string> stop_reply(const std::optional<std::string>& request_id) {
  return running_requests().stop(request_id);
}

std::expected<std::string, std::string> ask_agent(const AskAgentRequest& request,
                                                  core::EventSink& events,
                                                  AgentServices& services) {
  // Registered first, so that a stop sent right after the request always finds it.
  auto running = running_requests().begin(request.request_id);
  ProgressReporter progress(events, request.request_id, services.clock());
  AgentRun run;
  run.cancel = &running->signal();
  run.progress = &progress;
  run.user_prompt = platform::without_control_characters(request.prompt);
  run.model_path = request.model_path.value_or("");
  run.gpu_layers = request.gpu_layers;
  run.web_enabled = request.web_enabled.value_or(true);
  run.keep_loaded = std::chrono::minutes(
      std::min(request.keep_loaded_minutes.value_or(runtime::k_default_keep_loaded.count()),
               k_keep_loaded_limit_minutes));
  run.status_events = request.status_events;

  if (platform::trim(run.model_path).empty())
    return std::unexpected(std::string(k_no_model));
  if (!path_has_entry(run.model_path)) {
    return std::unexpected("The selected model file was not found: " + run.model_path +
                           "\nOpen the Models tab and choose or add a model.");
  }
  auto runner = runtime::locate_runner(request.llama_path);
  if (!runner)
    return std::unexpected(std::string(k_no_runner));
  run.runner = *runner;

  run.scope = workspace::build_folder_scope(request.allowed_folders, request.active_folder);
  run.assistant_name = memory::current_assistant_name();

  PromptParts parts;
  // Memory files edited by hand or written by an older version may hold anything.
  parts.soul = platform::without_control_characters(memory::read_memory_file("soul"));
  parts.growth = platform::without_control_characters(memory::read_memory_file("growth"));
  parts.thoughts = platform::without_control_characters(memory::read_memory_file("thoughts"));
  for (const auto& folder : run.scope.allowed)
    parts.folders.push_back(workspace::display_path(folder));
  if (run.scope.active)
    parts.current_folder = workspace::display_path(*run.scope.active);
  parts.web_enabled = run.web_enabled;
  parts.date_time = prompt_date_time(services.now());
  parts.user_prompt = run.user_prompt;
  run.base_prompt = shorten_prompt(assemble_base_prompt(parts));

  run.allowed_addresses = web::extract_web_addresses(run.user_prompt);
  for (std::string& address : web::extract_web_addresses(web_tools_section())) {
    run.allowed_addresses.push_back(std::move(address));
  }

  auto first = services.run_model(run, run.base_prompt);
  if (!first && !run.cancel->cancelled())
    return std::unexpected(first.error());
  if (first) {
    auto looped = run_tool_loop(run, *first, services, events);
    if (!looped && !run.cancel->cancelled())
      return std::unexpected(looped.error());
    if (looped && !run.stopped)
      return finish_reply(run, services, events);
  }
  // Stopped: nothing more runs, and no memory note of the unfinished reply is kept.
  return stopped_answer(progress);
}

std::expected<std::string, std::string> ask_agent(const AskAgentRequest& request,
                                                  core::EventSink& events) {
  AgentServices services;
  return ask_agent(request, events, services);
}

}  // namespace pennowl::agent
