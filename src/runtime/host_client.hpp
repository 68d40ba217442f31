#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "runtime/host_protocol.hpp"

// HTTP to the model host over its Unix socket (libcurl).

namespace pennowl::runtime {

// Sets up libcurl's process-wide state, once. Call it before starting a thread that lives as
// long as the process: what the TLS library keeps for the thread that set it up is freed when
// that thread ends, and a thread that never ends would keep it past the library's own cleanup.
void prepare_host_client();

// True when the host answers its health check with success: the model is loaded.
bool host_is_ready(const std::filesystem::path& socket);

// Why a completion gave no text.
enum class HostCallFailure {
  stopped,    // the cancel signal fired
  host_gone,  // the connection failed or broke off: the host is not running any more
  refused,    // the host answered with an error (a prompt too long for the context, say)
};

struct HostCallError {
  HostCallFailure kind;
  std::string detail;
};

struct HostReply {
  std::string text;  // the raw completion
  std::optional<CompletionFigures> figures;
};

// One streamed completion. `on_text` gets the whole text so far after each piece; the transfer
// ends at once when `cancel` fires, which leaves the host running.
std::expected<HostReply, HostCallError> stream_completion(
    const std::filesystem::path& socket, const std::string& prompt,
    const CompletionOptions& options,
    const std::function<void(std::string_view text_so_far)>& on_text,
    platform::CancelSignal& cancel);

}  // namespace pennowl::runtime
