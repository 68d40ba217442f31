#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "platform/cancel.hpp"
#include "runtime/host/model_host.hpp"
#include "runtime/remote/remote_server.hpp"
#include "runtime/runner/runner.hpp"

// One model call as the conversation makes it: on the model server of another computer while one
// is saved; else on the resident host when the model is to stay loaded and the host is there,
// else (and whenever the host cannot be used) on the one-shot runner.

namespace pennowl::runtime {

// How long the model stays loaded after a call when the page does not say.
inline constexpr std::chrono::minutes k_default_keep_loaded{10};

struct ModelCall {
  // The server that takes the call instead of this computer (the runner, model and layer
  // settings are then unused).
  std::optional<ModelServer> server;
  std::filesystem::path runner;
  std::string model_path;
  std::string prompt;
  LayerSetting layers;
  std::string assistant_name;  // the request's companion: its speaker lines end the reply
  // Zero runs the one-shot runner for the call.
  std::chrono::minutes keep_loaded = k_default_keep_loaded;
  // The raw text so far, each time more arrives (runner output or host text alike).
  std::function<void(std::string_view)> on_output;
  // Stops the call at once: the host stays loaded, a runner is killed.
  platform::CancelSignal* cancel = nullptr;
  // Where the host's model_status events go; may be null.
  std::shared_ptr<core::EventSink> status_events;
  // The host's slot for this kind of request, and whether text that only moved is read again.
  HostSlot slot = HostSlot::chat;
  bool exact_prompt = false;
  // The host's figures of the call, when the host ran it (the runner measures none).
  std::function<void(const CompletionFigures&)> on_figures;
};

// The cleaned reply, or the error text for the user; a cancelled call ends with k_stopped_call.
// Without a host (a one-shot process) every call goes to the runner.
std::expected<std::string, std::string> call_model(const ModelCall& call, ModelHost* host,
                                                   FreeMemoryCache& cache);

// The same with the process-wide host and cache.
std::expected<std::string, std::string> call_model(const ModelCall& call);

// Has the host read the call's prompt ahead of the call, when the model is to stay loaded and
// the host can be used (it is loaded for it when it is not); otherwise, and for a prompt read
// already, nothing. Never runs the one-shot runner. Stopped ones, and ones a call took the host
// from, end without an error.
std::expected<void, std::string> read_ahead(const ModelCall& call, ModelHost* host,
                                            FreeMemoryCache& cache);
std::expected<void, std::string> read_ahead(const ModelCall& call);

// The prompt that the slot of the process-wide host read last; "" when it holds no known
// reading or the process keeps no host.
std::string last_prompt_read(HostSlot slot);

}  // namespace pennowl::runtime
