#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.hpp"
#include "runtime/host/protocol.hpp"

// HTTP to a model server (libcurl): the model host over its Unix socket, or a server on another
// computer over the network. One streamed completion, read as it comes.

namespace pennowl::runtime {

// Sets up libcurl's process-wide state, once. Call it before starting a thread that lives as
// long as the process: what the TLS library keeps for the thread that set it up is freed when
// that thread ends, and a thread that never ends would keep it past the library's own cleanup.
void prepare_host_client();

// True when the host answers its health check with success: the model is loaded.
bool host_is_ready(const std::filesystem::path& socket);

// Asks the host to save its slot's reading into the file `filename` of its slot folder, to
// restore it from there, or to erase it (no file). The error is the host's message, or why no
// answer came within `limit`.
enum class SlotAction { save, restore, erase };
std::expected<void, std::string> slot_action(const std::filesystem::path& socket, HostSlot slot,
                                             SlotAction action, const std::string& filename,
                                             std::chrono::milliseconds limit);

// Why a completion gave no text.
enum class HostCallFailure {
  stopped,        // the cancel signal fired
  unreachable,    // no connection could be made (nor a trusted TLS session)
  host_gone,      // the connection broke off: the host is not running any more
  stalled,        // nothing arrived for the stall limit
  refused,        // an error status (`status`) or an error event (status 200): `detail` says why
  not_an_answer,  // the answer is not a completion stream of the request's api
};

struct HostCallError {
  HostCallFailure kind;
  std::string detail;
  long status = 0;  // the HTTP status, when one came
};

struct HostReply {
  std::string text;  // the raw completion
  std::optional<CompletionFigures> figures;
};

// Where one streamed completion goes and how its answer reads. Redirects are never followed;
// only http and https are spoken; https checks the certificate against the system's store.
struct StreamRequest {
  std::string url;                    // the endpoint's whole address
  std::filesystem::path unix_socket;  // empty: a network connection to the url's host
  std::string body;                   // the JSON request
  CompletionApi api = CompletionApi::llama;
  std::vector<std::string> headers;  // more request headers
  std::chrono::milliseconds connect_limit{5'000};
  // No byte for this long ends the call; none: wait as long as the connection lasts.
  std::optional<std::chrono::milliseconds> stall_limit;
};

// One streamed completion. `on_text` gets the whole text so far after each piece; the transfer
// ends at once when `cancel` fires, closing the connection (the server stops, the host stays).
std::expected<HostReply, HostCallError> stream_events(
    const StreamRequest& request, const std::function<void(std::string_view text_so_far)>& on_text,
    platform::CancelSignal& cancel);

// The same to the model host over its socket.
std::expected<HostReply, HostCallError> stream_completion(
    const std::filesystem::path& socket, const std::string& prompt,
    const CompletionOptions& options,
    const std::function<void(std::string_view text_so_far)>& on_text,
    platform::CancelSignal& cancel);

}  // namespace pennowl::runtime
