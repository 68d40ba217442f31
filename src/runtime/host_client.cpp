/*
 * Talks to the local model host over its Unix socket with libcurl: a short health check, and a
 * completion request whose answer is read as an event stream while it arrives. stream_completion
 * runs one easy handle inside a multi handle so that a cancel can wake the poll. The write
 * callback records the status code, then either collects an error body or turns each event into
 * text passed to on_text. Afterwards the outcome is checked in a fixed order: cancellation,
 * refusal, non-200 status, transport error, and a missing last event.
 */
#include "runtime/host_client.hpp"

#include <exception>

#include "platform/curl.hpp"

namespace pennowl::runtime {

namespace {

constexpr long k_connect_timeout_ms = 5'000;
constexpr long k_health_timeout_ms = 2'000;
constexpr int k_poll_limit_ms = 1'000;
// The socket path decides where the request goes; these addresses supply only the path and the
// Host header.
constexpr const char* k_completion_address = "http://localhost/completion";
constexpr const char* k_health_address = "http://localhost/health";

using platform::CurlHandle;
using platform::CurlList;
using platform::CurlMulti;

// A handle that talks to the socket only: no proxy, no signals, a connect limit.
CurlHandle socket_handle(const std::filesystem::path& socket, const char* address) {
  CurlHandle curl = platform::new_curl_handle();
  if (!curl)
    return curl;
  curl_easy_setopt(curl.get(), CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, address);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, k_connect_timeout_ms);
  return curl;
}

// Takes and drops the health answer's body, so libcurl's default writer does not print it.
size_t discard_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

// The state of one streamed completion, filled by the write callback.
struct Transfer {
  CURL* curl = nullptr;
  const std::function<void(std::string_view)>* on_text = nullptr;
  EventStreamParser parser;
  long status = 0;
  std::string error_body;
  HostReply reply;
  bool finished = false;
  std::optional<std::string> refusal;
};

void take_events(Transfer& transfer, std::string_view bytes) {
  // One chunk can yield several events. The first that fails to parse stops the loop and leaves a
  // refusal, which on_body turns into an aborted transfer.
  for (const std::string& data : transfer.parser.feed(bytes)) {
    auto event = parse_completion_event(data);
    if (!event) {
      transfer.refusal = event.error();
      return;
    }
    transfer.reply.text += event->content;
    if (event->figures)
      transfer.reply.figures = event->figures;
    // on_text gets all the text so far, not just the new piece, and only when the event added
    // text.
    if (!event->content.empty())
      (*transfer.on_text)(transfer.reply.text);
    if (event->last)
      transfer.finished = true;
  }
}

// Returning less than the size given ends the transfer, which is how a refusal or a failing
// listener stops it; nothing may be thrown through libcurl.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  // Read at the first body chunk, when the response code is known; later chunks reuse it.
  if (transfer.status == 0)
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
  // A non-200 body is kept whole for error_answer_message and never parsed as events.
  if (transfer.status != 200) {
    transfer.error_body.append(data, bytes);
    return bytes;
  }
  try {
    take_events(transfer, std::string_view(data, bytes));
  } catch (const std::exception& failure) {
    transfer.refusal = failure.what();
  }
  return transfer.refusal ? 0 : bytes;
}

HostCallError failure(HostCallFailure kind, std::string detail) {
  return HostCallError{kind, std::move(detail)};
}

}  // namespace

void prepare_host_client() {
  platform::set_up_curl();
}

bool host_is_ready(const std::filesystem::path& socket) {
  CurlHandle curl = socket_handle(socket, k_health_address);
  if (!curl)
    return false;
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, k_health_timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_body);
  if (curl_easy_perform(curl.get()) != CURLE_OK)
    return false;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status == 200;
}

std::expected<HostReply, HostCallError> stream_completion(
    const std::filesystem::path& socket, const std::string& prompt,
    const CompletionOptions& options,
    const std::function<void(std::string_view text_so_far)>& on_text,
    platform::CancelSignal& cancel) {
  CurlHandle curl = socket_handle(socket, k_completion_address);
  CurlMulti multi(curl_multi_init());
  CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // Any of the three failing to allocate is reported as host_gone.
  if (!curl || !multi || !headers)
    return std::unexpected(failure(HostCallFailure::host_gone, "out of memory"));

  // body lives until the function returns, which the transfer needs because POSTFIELDS does not
  // copy the data.
  std::string body = encode_json(completion_request(prompt, options));
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.on_text = &on_text;
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  curl_multi_add_handle(multi.get(), curl.get());

  // Declared after the multi handle, so it is gone before the handle is cleaned up.
  auto subscription = cancel.on_cancel([handle = multi.get()] { curl_multi_wakeup(handle); });
  int running = 1;
  // Each poll waits at most a second, and curl_multi_wakeup from the cancel callback ends it
  // early.
  while (running > 0 && !cancel.cancelled()) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
      break;
    if (running > 0)
      curl_multi_poll(multi.get(), nullptr, 0, k_poll_limit_ms, nullptr);
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  // Takes the finished transfer's result. It stays CURLE_OK when the loop left before the transfer
  // was done.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE)
      result = message->data.result;
  }
  // Covers an answer with no body, where on_body never read the code.
  if (transfer.status == 0)
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
  curl_multi_remove_handle(multi.get(), curl.get());

  // Cancellation comes first because an aborted transfer also leaves an error result.
  if (cancel.cancelled())
    return std::unexpected(failure(HostCallFailure::stopped, "stopped"));
  if (transfer.refusal)
    return std::unexpected(failure(HostCallFailure::refused, *transfer.refusal));
  // A status of 0 means no answer arrived, so the case falls through to the transport error.
  if (transfer.status != 0 && transfer.status != 200) {
    return std::unexpected(
        failure(HostCallFailure::refused, error_answer_message(transfer.error_body)));
  }
  if (result != CURLE_OK)
    return std::unexpected(failure(HostCallFailure::host_gone, curl_easy_strerror(result)));
  // A transfer that ended without error but never sent its last event still counts as the host
  // going away.
  if (!transfer.finished)
    return std::unexpected(failure(HostCallFailure::host_gone, "the answer broke off"));
  return std::move(transfer.reply);
}

}  // namespace pennowl::runtime
