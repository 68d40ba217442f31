#include "runtime/model_call.hpp"

#include <system_error>

namespace pennowl::runtime {

namespace {

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && !error;
}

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

std::expected<std::string, std::string> call_model(const ModelCall& call, ModelHost* host,
                                                   FreeMemoryCache& cache) {
  platform::CancelSignal never_cancelled;
  platform::CancelSignal& cancel = call.cancel != nullptr ? *call.cancel : never_cancelled;
  // Turning the setting to zero also lets a loaded host go once nothing uses it.
  if (host != nullptr && call.keep_loaded.count() == 0)
    host->set_keep_loaded(call.keep_loaded);
  if (host != nullptr && call.keep_loaded.count() > 0 && is_file(server_beside(call))) {
    auto reply = host->complete(host_call_of(call, cancel, cache));
    if (reply && reply->figures && call.on_figures)
      call.on_figures(*reply->figures);
    if (reply)
      return clean_runner_output(reply->text, call.assistant_name);
    switch (reply.error().kind) {
      case HostProblemKind::stopped:
        return std::unexpected(std::string(k_stopped_call));
      case HostProblemKind::failed:
        return std::unexpected(reply.error().text);
      case HostProblemKind::use_runner:
        break;
    }
  }
  RunnerHooks hooks{call.on_output, &cancel};
  return run_model(call.runner, call.model_path, call.prompt, call.layers, call.assistant_name,
                   cache, hooks);
}

std::expected<std::string, std::string> call_model(const ModelCall& call) {
  return call_model(call, model_host(), free_memory_cache());
}

std::expected<void, std::string> read_ahead(const ModelCall& call, ModelHost* host,
                                            FreeMemoryCache& cache) {
  if (host == nullptr || call.keep_loaded.count() == 0 || !is_file(server_beside(call)))
    return {};
  platform::CancelSignal never_cancelled;
  platform::CancelSignal& cancel = call.cancel != nullptr ? *call.cancel : never_cancelled;
  auto read = host->read_ahead(host_call_of(call, cancel, cache));
  if (!read && read.error().kind == HostProblemKind::failed)
    return std::unexpected(read.error().text);
  return {};
}

std::expected<void, std::string> read_ahead(const ModelCall& call) {
  return read_ahead(call, model_host(), free_memory_cache());
}

}  // namespace pennowl::runtime
