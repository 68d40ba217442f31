#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "runtime/host/client.hpp"
#include "runtime/host/protocol.hpp"

// A model server on another computer, which takes every model call while it is saved: its
// settings (one private file in the data folder, key included, which no answer and no event
// ever carries) and one streamed completion on it.

namespace pennowl::runtime {

// The api's name as the page says it ("llama", "openai"), and back.
std::string_view api_name(CompletionApi api);
std::optional<CompletionApi> api_named(std::string_view name);

struct ModelServer {
  // "http(s)://host[:port][/path]" without a trailing '/', as web::check_server_address gives it.
  std::string address;
  CompletionApi api = CompletionApi::llama;
  std::string model;  // empty: the server's own
  std::string key;    // empty: none
};

// What the person chose in Settings. Without a key, the saved key is kept while the address
// stays the same; a new address gets none, so a key never reaches a server it was not given for.
struct ServerChoice {
  std::string address;  // already checked
  CompletionApi api = CompletionApi::llama;
  std::string model;
  std::optional<std::string> key;
};

// The saved server, nothing when none is saved, or why the saved file cannot be used.
std::expected<std::optional<ModelServer>, std::string> saved_model_server();

// The server the choice makes, the saved key filled in as above; refuses a key or model name
// that cannot be sent (control characters, white space in the key, too long).
std::expected<ModelServer, std::string> server_of_choice(const ServerChoice& choice);

// Saves the choice in place of any saved server (under the data folder's lock, written whole
// into a file only this user may read) and gives the server saved.
std::expected<ModelServer, std::string> save_model_server(const ServerChoice& choice);

// Removes the saved server: 1 when there was one, 0 when not (also the factory reset).
std::expected<unsigned, std::string> forget_model_server();

// The limits of one call: the connection, and the longest silence in the middle of an answer.
struct ServerLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds stall{60'000};
};

// One completion on the server, streamed into `on_text` (the whole raw text so far). Fails
// with the error text for the person, which names the server's address (and never the key);
// a cancelled call fails with k_stopped_call.
std::expected<HostReply, std::string> complete_on_server(
    const ModelServer& server, const std::string& prompt, int prediction_limit,
    const std::function<void(std::string_view)>& on_text, platform::CancelSignal& cancel,
    const ServerLimits& limits = {});

// The figures of the latest completion on a server in this process, for the model status.
std::optional<CompletionFigures> last_server_figures();

}  // namespace pennowl::runtime
