#include "agent/agent.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agent/loop.hpp"
#include "agent/prompt.hpp"
#include "agent/requests.hpp"
#include "agent/run.hpp"
#include "agent/services.hpp"
#include "memory/memory.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "runtime/model_call.hpp"
#include "runtime/runner/runner.hpp"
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
constexpr std::string_view k_test_stopped = "The test was stopped.";
constexpr int k_test_prediction_limit = 24;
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

// The prompt of the request, from the memory files, the folders and the time it started, cut
// where the host's last reading of its slot was cut if that still fits (`last_reading`).
std::string request_prompt(const RunRequest& request, platform::TimePoint now,
                           std::string_view last_reading) {
  PromptParts parts;
  // Memory files edited by hand or written by an older version may hold anything.
  parts.soul = platform::without_control_characters(memory::read_memory_file("soul"));
  parts.growth = platform::without_control_characters(memory::read_memory_file("growth"));
  parts.thoughts = platform::without_control_characters(memory::read_memory_file("thoughts"));
  for (const auto& folder : request.scope.allowed)
    parts.folders.push_back(workspace::display_path(folder));
  if (request.scope.active)
    parts.current_folder = workspace::display_path(*request.scope.active);
  parts.web_enabled = request.web_enabled;
  parts.date_time = prompt_date_time(now);
  parts.user_prompt = request.user_prompt;
  return shorten_prompt(assemble_base_prompt(parts), last_reading);
}

// The request as the loop needs it. Checks the saved model server, else the model and the
// runner (the first that fails is the request's error), then reads the folders, the companion's
// name and the memory files.
std::expected<RunRequest, std::string> settle_request(const AskAgentRequest& asked,
                                                      AgentServices& services) {
  RunRequest request;
  request.user_prompt = platform::without_control_characters(asked.prompt);
  request.model_path = asked.model_path.value_or("");
  request.gpu_layers = asked.gpu_layers;
  request.web_enabled = asked.web_enabled.value_or(true);
  request.keep_loaded = std::chrono::minutes(
      std::min(asked.keep_loaded_minutes.value_or(runtime::k_default_keep_loaded.count()),
               k_keep_loaded_limit_minutes));
  request.status_events = asked.status_events;
  request.request_id = asked.request_id;
  request.exact_prompt = asked.exact_prompt.value_or(false);
  request.slot =
      asked.purpose.value_or("chat") == "chat" ? runtime::HostSlot::chat : runtime::HostSlot::tasks;

  // While a server on another computer is saved it takes every call: no model or runner here
  // is needed.
  auto server = runtime::saved_model_server();
  if (!server)
    return std::unexpected(std::move(server.error()));
  request.server = std::move(*server);
  if (!request.server) {
    if (platform::trim(request.model_path).empty())
      return std::unexpected(std::string(k_no_model));
    if (!path_has_entry(request.model_path)) {
      return std::unexpected("The selected model file was not found: " + request.model_path +
                             "\nOpen the Models tab and choose or add a model.");
    }
    auto runner = runtime::locate_runner(asked.llama_path);
    if (!runner)
      return std::unexpected(std::string(k_no_runner));
    request.runner = *runner;
  }

  request.scope = workspace::build_folder_scope(asked.allowed_folders, asked.active_folder);
  request.assistant_name = memory::current_assistant_name();
  // A model server on another computer reads every prompt whole.
  std::string last_reading = request.server ? "" : services.last_prompt_read(request.slot);
  request.base_prompt = request_prompt(request, services.now(), last_reading);
  return request;
}

// The addresses the companion may open from the start: those in the user's message, then the
// examples of the web guide (whether or not the guide is part of the prompt).
std::vector<std::string> first_allowed_addresses(std::string_view user_prompt) {
  std::vector<std::string> addresses = web::extract_web_addresses(user_prompt);
  for (std::string& address : web::extract_web_addresses(web_tools_section())) {
    addresses.push_back(std::move(address));
  }
  return addresses;
}

}  // namespace

std::expected<std::string, std::string> test_model_server(
    const runtime::ModelServer& server, const std::optional<std::string>& request_id) {
  auto running = running_requests().begin(request_id);
  std::string assistant = memory::current_assistant_name();
  std::string prompt = fmt::format(
      "{0} is a friendly companion.\nUser: Please say hello in one short sentence.\n{0}:",
      assistant);
  auto reply = runtime::complete_on_server(
      server, prompt, k_test_prediction_limit, [](std::string_view) {}, running->signal());
  if (!reply) {
    if (running->signal().cancelled())
      return std::unexpected(std::string(k_test_stopped));
    return std::unexpected(std::move(reply.error()));
  }
  return runtime::clean_runner_output(reply->text, assistant);
}

std::expected<void, std::string> read_ahead(const AskAgentRequest& asked, AgentServices& services) {
  auto settled = settle_request(asked, services);
  if (!settled)
    return std::unexpected(std::move(settled.error()));
  return services.read_ahead(*settled);
}

std::expected<void, std::string> read_ahead(const AskAgentRequest& request) {
  AgentServices services;
  return read_ahead(request, services);
}

std::expected<void, std::string> stop_reply(const std::optional<std::string>& request_id) {
  return running_requests().stop(request_id);
}

std::expected<std::string, std::string> ask_agent(const AskAgentRequest& asked,
                                                  core::EventSink& events,
                                                  AgentServices& services) {
  // Registered first, so that a stop sent right after the request always finds it.
  auto running = running_requests().begin(asked.request_id);
  ProgressReporter progress(events, asked.request_id, services.clock());
  auto settled = settle_request(asked, services);
  if (!settled)
    return std::unexpected(std::move(settled.error()));
  settled->cancel = &running->signal();
  settled->progress = &progress;
  AgentRun run{std::move(*settled), {}};
  run.state.allowed_addresses = first_allowed_addresses(run.request.user_prompt);

  auto first = services.run_model(run, run.request.base_prompt);
  if (!first && !running->signal().cancelled())
    return std::unexpected(first.error());
  if (first) {
    auto looped = run_tool_loop(run, *first, services, events);
    if (!looped && !running->signal().cancelled())
      return std::unexpected(looped.error());
    if (looped && !run.state.stopped)
      return finish_reply(run.state, services, events);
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
