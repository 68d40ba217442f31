/*
 * Routes a model call to one of three places: a configured model server, a host kept loaded beside
 * the runner, or a one-off runner run. call_model uses the server whenever the call names one.
 * Otherwise it asks the host when a host exists, the keep-loaded time is positive and the host
 * file sits beside the runner, and it falls back to the runner only when the host answers
 * use_runner. read_ahead asks the host to read a prompt early under the same conditions.
 * model_status joins the host's status with the saved server's address and last figures. The
 * overloads without host and cache use model_host() and free_memory_cache().
 */
#include "runtime/model_call.hpp"

#include <system_error>

#include "runtime/runtime.hpp"

namespace pennowl::runtime {

namespace {

// Any error reading the path counts as not a file.
bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && !error;
}

// Without a host the status starts empty; the server fields are laid over it when a server is
// given.
ModelStatus status_with(const std::optional<ModelServer>& server, ModelHost* host) {
  ModelStatus status = host != nullptr ? host->status() : ModelStatus{};
  if (server) {
    status.server = ServerStatus{server->address, server->model};
    status.last_call = last_server_figures();
  }
  return status;
}

std::expected<std::string, std::string> call_server(const ModelCall& call, ModelHost* host,
                                                    platform::CancelSignal& cancel) {
  // The status event goes out even when the reply failed; on_figures runs only on success with
  // figures.
  auto reply = complete_on_server(*call.server, call.prompt, k_reply_prediction_limit,
                                  call.on_output, cancel);
  if (call.status_events)
    call.status_events->emit("model_status", to_json(status_with(call.server, host)));
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  if (reply->figures && call.on_figures)
    call.on_figures(*reply->figures);
  return clean_runner_output(reply->text, call.assistant_name);
}

// The host program is looked for in the runner's folder, under k_host_file_name.
std::filesystem::path server_beside(const ModelCall& call) {
  return call.runner.parent_path() / k_host_file_name;
}

HostCall host_call_of(const ModelCall& call, platform::CancelSignal& cancel,
                      FreeMemoryCache& cache) {
  HostCall host_call;
  host_call.identity = HostIdentity{server_beside(call), call.model_path, call.layers};
  host_call.attempts = attempts_for(call.runner, call.model_path, call.layers, cache);
  host_call.prompt = call.prompt;
  host_call.options.slot = call.slot;
  host_call.options.exact = call.exact_prompt;
  host_call.assistant_name = call.assistant_name;
  host_call.keep_loaded = call.keep_loaded;
  host_call.on_text = call.on_output;
  host_call.cancel = &cancel;
  host_call.status_events = call.status_events;
  return host_call;
}

}  // namespace

ModelStatus model_status() {
  auto server = saved_model_server();
  // When the saved server cannot be read, the status has no server and carries the error text as
  // its problem.
  ModelStatus status = status_with(server ? *server : std::nullopt, model_host());
  if (!server)
    status.problem = server.error();
  return status;
}

std::expected<std::string, std::string> call_model(const ModelCall& call, ModelHost* host,
                                                   FreeMemoryCache& cache) {
  // A local signal that is never raised stands in when the caller gave none.
  platform::CancelSignal never_cancelled;
  platform::CancelSignal& cancel = call.cancel != nullptr ? *call.cancel : never_cancelled;
  if (call.server)
    return call_server(call, host, cancel);
  // Turning the setting to zero also lets a loaded host go once nothing uses it.
  if (host != nullptr && call.keep_loaded.count() == 0)
    host->set_keep_loaded(call.keep_loaded);
  // All three conditions are needed; if any fails, or the host answers use_runner, the call goes
  // to run_model below.
  if (host != nullptr && call.keep_loaded.count() > 0 && is_file(server_beside(call))) {
    auto reply = host->complete(host_call_of(call, cancel, cache));
    if (reply && reply->figures && call.on_figures)
      call.on_figures(*reply->figures);
    if (reply)
      return clean_runner_output(reply->text, call.assistant_name);
    // stopped maps to k_stopped_call, failed passes on the host's text, and use_runner falls
    // through to the runner.
    switch (reply.error().kind) {
      case HostProblemKind::stopped:
        return std::unexpected(std::string(k_stopped_call));
      case HostProblemKind::failed:
        return std::unexpected(reply.error().text);
      case HostProblemKind::use_runner:
        break;
    }
  }
  // The runner gets the same cancel signal that the host would have used.
  RunnerHooks hooks{call.on_output, &cancel};
  return run_model(call.runner, call.model_path, call.prompt, call.layers, call.assistant_name,
                   cache, hooks);
}

std::expected<std::string, std::string> call_model(const ModelCall& call) {
  return call_model(call, model_host(), free_memory_cache());
}

std::expected<void, std::string> read_ahead(const ModelCall& call, ModelHost* host,
                                            FreeMemoryCache& cache) {
  // A model server on another computer reads its prompts itself.
  if (call.server || host == nullptr || call.keep_loaded.count() == 0 ||
      !is_file(server_beside(call)))
    return {};
  platform::CancelSignal never_cancelled;
  platform::CancelSignal& cancel = call.cancel != nullptr ? *call.cancel : never_cancelled;
  auto read = host->read_ahead(host_call_of(call, cancel, cache));
  // Only a failed answer is an error; stopped or use_runner counts as done.
  if (!read && read.error().kind == HostProblemKind::failed)
    return std::unexpected(read.error().text);
  return {};
}

std::expected<void, std::string> read_ahead(const ModelCall& call) {
  return read_ahead(call, model_host(), free_memory_cache());
}

}  // namespace pennowl::runtime
