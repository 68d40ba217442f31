/*
 * Runs one streamed completion on a saved remote model server and turns each way it can fail into
 * a sentence for the person. complete_on_server builds the request from the ModelServer (address
 * plus the api's completion path, an optional bearer key and the connect and stall limits), hands
 * it to stream_events, and on failure maps the HostCallError through error_text and refusal_text.
 * Every error text is passed through without_key before it leaves. The latest reply's figures are
 * kept in one process-wide slot under its own mutex for last_server_figures.
 */
#include <mutex>

#include <fmt/format.h>

#include "platform/utf8.hpp"
#include "runtime/remote/remote_server.hpp"
#include "runtime/runner/runner.hpp"

namespace pennowl::runtime {

namespace {

// Guards g_last_figures, which any thread finishing a server call may write while the status is
// read.
std::mutex g_figures_mutex;
std::optional<CompletionFigures> g_last_figures;

std::string_view kind_of_server(CompletionApi api) {
  return api == CompletionApi::llama ? "a llama.cpp server" : "an OpenAI-compatible server";
}

// A server may echo what it was sent; the key never leaves through an error text.
std::string without_key(std::string text, const std::string& key) {
  // An empty key must return here: find("") matches at 0 every time, so the loop below would never
  // end.
  if (key.empty())
    return text;
  // Every occurrence is replaced, not just the first, since a server may echo the request more
  // than once.
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), "…");
  return text;
}

// True when an error answer says that the model asked for is not there.
bool names_unknown_model(const std::string& message, const std::string& model) {
  if (model.empty())
    return false;
  // Both sides are lowered, so "Model LLAMA-3 not found" matches a model named "llama-3". A
  // message that only says "unknown model" also counts, even when it does not repeat the name.
  std::string lower = platform::ascii_lower(message);
  return lower.find(platform::ascii_lower(model)) != std::string::npos ||
         (lower.find("model") != std::string::npos &&
          (lower.find("not found") != std::string::npos ||
           lower.find("does not exist") != std::string::npos ||
           lower.find("unknown") != std::string::npos));
}

std::string refusal_text(const ModelServer& server, const HostCallError& error) {
  const std::string& at = server.address;
  long status = error.status;
  // Checked first: 401 and 403 mean the key, whatever the body says. Whether a key is saved
  // decides between asking for one and saying it was refused.
  if (status == 401 || status == 403) {
    if (server.key.empty())
      return fmt::format("The model server at {} asks for a key (HTTP {}). Enter it in Settings.",
                         at, status);
    return fmt::format(
        "The model server at {} refused the key (HTTP {}). Check the key in Settings.", at, status);
  }
  // A 400 or 404 counts as an unknown model only when the detail says so; a plain 404 means the
  // path is wrong.
  if ((status == 400 || status == 404) && names_unknown_model(error.detail, server.model)) {
    return fmt::format("The model server at {} does not know the model \"{}\": {}", at,
                       server.model, error.detail);
  }
  if (status == 404) {
    return fmt::format(
        "The model server at {} has no {} ({}). Check the address and the kind of server in "
        "Settings.",
        at, completion_path(server.api), error.detail);
  }
  // 3xx lands here because redirects are not followed, so the person must enter the final address.
  if (status >= 300 && status < 400) {
    return fmt::format(
        "The model server at {} answered with a redirect (HTTP {}), which is not followed. Enter "
        "the address it should be reached at in Settings.",
        at, status);
  }
  // Status 0 means no HTTP status was recorded, so none is named in the text.
  if (status == 0)
    return fmt::format("The model server at {} reported an error: {}", at, error.detail);
  return fmt::format("The model server at {} answered with an error (HTTP {}): {}", at, status,
                     error.detail);
}

std::string error_text(const ModelServer& server, const HostCallError& error,
                       const ServerLimits& limits) {
  const std::string& at = server.address;
  switch (error.kind) {
    case HostCallFailure::stopped:
      return std::string(k_stopped_call);
    case HostCallFailure::unreachable:
      return fmt::format("The model server at {} could not be reached: {}", at, error.detail);
    case HostCallFailure::host_gone:
      return fmt::format("The connection to the model server at {} broke off: {}", at,
                         error.detail);
    case HostCallFailure::stalled:
      // limits.stall is shown in seconds: the default 60'000 ms reads "60 seconds".
      return fmt::format("The model server at {} stopped answering: nothing came for {} seconds.",
                         at, std::chrono::duration<double>(limits.stall).count());
    case HostCallFailure::not_an_answer:
      return fmt::format(
          "The model server at {} did not answer as {} does ({}). Check the kind of server in "
          "Settings.",
          at, kind_of_server(server.api), error.detail);
    // A refusal carries an HTTP status, which refusal_text sorts into its own texts.
    case HostCallFailure::refused:
      break;
  }
  return refusal_text(server, error);
}

}  // namespace

std::expected<HostReply, std::string> complete_on_server(
    const ModelServer& server, const std::string& prompt, int prediction_limit,
    const std::function<void(std::string_view)>& on_text, platform::CancelSignal& cancel,
    const ServerLimits& limits) {
  StreamRequest request;
  request.url = server.address + std::string(completion_path(server.api));
  request.body =
      encode_json(server_completion_request(server.api, prompt, server.model, prediction_limit));
  request.api = server.api;
  // The Authorization header is sent only when a key is saved; with none, the request goes out
  // without it.
  if (!server.key.empty())
    request.headers.push_back("Authorization: Bearer " + server.key);
  request.connect_limit = limits.connect;
  request.stall_limit = limits.stall;
  auto reply = stream_events(request, on_text, cancel);
  if (!reply)
    return std::unexpected(without_key(error_text(server, reply.error(), limits), server.key));
  // A reply without figures leaves the previous call's figures in place.
  if (reply->figures) {
    std::lock_guard lock(g_figures_mutex);
    g_last_figures = reply->figures;
  }
  return std::move(*reply);
}

std::optional<CompletionFigures> last_server_figures() {
  std::lock_guard lock(g_figures_mutex);
  return g_last_figures;
}

}  // namespace pennowl::runtime
