/*
 * Speaks HTTP through libcurl, either to the model host over its socket or to a server on the
 * network. Each call builds and configures a transfer, then performs it. stream_events sends every
 * body piece to take_body, which reads the status and content type once, keeps an error body or
 * parses events into a shared Completion, and stops the transfer on a fault. After perform
 * returns, cancellation, stalls, faults, error statuses, libcurl results and an unfinished stream
 * become one HostCallError, checked in that order.
 */
#include "runtime/host/client.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "platform/curl.hpp"
#include "platform/curl_transfer.hpp"

namespace pennowl::runtime {

namespace {

constexpr std::chrono::milliseconds k_host_connect_limit{5'000};
constexpr std::chrono::milliseconds k_health_limit{2'000};
constexpr size_t k_kept_answer_bytes = 65536;
constexpr const char* k_host_address = "http://localhost";
constexpr std::string_view k_event_stream_type = "text/event-stream";

// A transfer that talks to the socket only: no proxy, a connect limit.
std::unique_ptr<platform::CurlTransfer> socket_transfer(const std::filesystem::path& socket,
                                                        const std::string& address) {
  auto transfer = platform::CurlTransfer::create();
  if (!transfer)
    return transfer;
  // The connection goes through the socket file; the URL's host only names the request, and no
  // proxy is used.
  curl_easy_setopt(transfer->handle(), CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(transfer->handle(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(transfer->handle(), CURLOPT_NOPROXY, "*");
  transfer->set_connect_limit(k_host_connect_limit);
  return transfer;
}

// A transfer for the request: the socket, or the network with http and https alone, no proxy
// (the key must reach the server and nobody between), no redirects, certificates checked.
std::unique_ptr<platform::CurlTransfer> request_transfer(const StreamRequest& request) {
  auto transfer = platform::CurlTransfer::create();
  if (!transfer)
    return transfer;
  CURL* handle = transfer->handle();
  if (!request.unix_socket.empty())
    curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  transfer->set_connect_limit(request.connect_limit);
  if (request.stall_limit)
    transfer->set_silence_limit(*request.stall_limit);
  return transfer;
}

// Keeps a short answer; a longer one is cut, which is enough for its error message.
void keep_short(std::string& body, std::string_view bytes) {
  // At most k_kept_answer_bytes are kept in total: with 65000 bytes held, a piece of 2000 adds
  // 536, and once the limit is reached nothing more is added.
  body.append(bytes.substr(0, k_kept_answer_bytes - std::min(body.size(), k_kept_answer_bytes)));
}

// The state of one streamed completion, filled as the body arrives.
struct Completion {
  platform::CurlTransfer* transfer = nullptr;
  CompletionApi api = CompletionApi::llama;
  const std::function<void(std::string_view)>* on_text = nullptr;
  EventStreamParser parser;
  long status = 0;
  bool event_stream = false;
  std::string error_body;
  HostReply reply;
  bool finished = false;
  std::optional<HostCallError> fault;
};

void take_events(Completion& completion, std::string_view bytes) {
  // Each complete event is parsed for the request's api; the first bad one sets the fault, and the
  // rest of this piece is dropped.
  for (const std::string& data : completion.parser.feed(bytes)) {
    auto event = parse_event(completion.api, data);
    if (!event) {
      // An error event from the server counts as a refusal with no status; anything else
      // unreadable is not an answer, and the HTTP status is attached.
      bool server_error = event.error().kind == EventFault::Kind::server_error;
      completion.fault =
          HostCallError{server_error ? HostCallFailure::refused : HostCallFailure::not_an_answer,
                        std::move(event.error().text), server_error ? 0 : completion.status};
      return;
    }
    completion.reply.text += event->content;
    if (event->figures)
      completion.reply.figures = event->figures;
    // The listener is called only for events that add text, and only when it holds a callable; it
    // gets the whole text so far, not just the new piece.
    if (!event->content.empty() && *completion.on_text)
      (*completion.on_text)(completion.reply.text);
    if (event->last)
      completion.finished = true;
  }
}

// The status and the kind of body, read once, with the first byte of the body.
void read_answer_head(Completion& completion) {
  // A non-zero status means the head was already read; this is also called after perform, for an
  // answer that sent no body.
  if (completion.status != 0)
    return;
  completion.status = completion.transfer->status();
  auto type = completion.transfer->headers().value("content-type");
  completion.event_stream = type && type->starts_with(k_event_stream_type);
}

// False stops the transfer: a refusal, or a failing listener.
bool take_body(Completion& completion, std::string_view bytes) {
  read_answer_head(completion);
  // An error answer's body is collected for its message, and the transfer runs to its end.
  if (completion.status != 200) {
    completion.error_body.append(bytes);
    return true;
  }
  if (!completion.event_stream) {
    completion.fault = HostCallError{HostCallFailure::not_an_answer,
                                     "the answer is not a stream of events", completion.status};
    return false;
  }
  try {
    take_events(completion, bytes);
  } catch (const std::exception& failure) {
    // An exception from parsing or from the listener becomes a refusal without a status and stops
    // the transfer.
    completion.fault = HostCallError{HostCallFailure::refused, failure.what(), 0};
  }
  return !completion.fault;
}

HostCallError failure(HostCallFailure kind, std::string detail, long status = 0) {
  return HostCallError{kind, std::move(detail), status};
}

// Why a transfer that ended with `result` gave no complete answer.
HostCallError transfer_failure(CURLcode result, const Completion& completion) {
  std::string detail = completion.transfer->error_text(result);
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return failure(HostCallFailure::unreachable, std::move(detail));
    // A timeout before any status arrived means no connection was made; after a status, it counts
    // as the connection breaking off.
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connection has a time limit.
      if (completion.status == 0)
        return failure(HostCallFailure::unreachable, std::move(detail));
      break;
    default:
      break;
  }
  return failure(HostCallFailure::host_gone, std::move(detail));
}

}  // namespace

void prepare_host_client() {
  platform::set_up_curl();
}

bool host_is_ready(const std::filesystem::path& socket) {
  // A health check with its own short time limit; any failure, or a status other than 200, reads
  // as not ready.
  auto transfer = socket_transfer(socket, std::string(k_host_address) + "/health");
  if (!transfer)
    return false;
  transfer->set_time_limit(k_health_limit);
  return transfer->perform() == CURLE_OK && transfer->status() == 200;
}

std::expected<void, std::string> slot_action(const std::filesystem::path& socket, HostSlot slot,
                                             SlotAction action, const std::string& filename,
                                             std::chrono::milliseconds limit) {
  std::string_view name = action == SlotAction::save      ? "save"
                          : action == SlotAction::restore ? "restore"
                                                          : "erase";
  std::string address =
      fmt::format("{}/slots/{}?action={}", k_host_address, static_cast<int>(slot), name);
  auto transfer = socket_transfer(socket, address);
  if (!transfer || !transfer->add_header("Content-Type: application/json"))
    return std::unexpected(std::string("out of memory"));
  std::string body = encode_json(Json{{"filename", filename}});
  std::string answer;
  transfer->set_post_body(body);
  transfer->set_time_limit(limit);
  // Only the start of the answer is kept, which is enough for the host's message when the status
  // is not 200.
  transfer->on_body([&](std::string_view bytes) {
    keep_short(answer, bytes);
    return true;
  });
  CURLcode result = transfer->perform();
  if (result != CURLE_OK)
    return std::unexpected(std::string(curl_easy_strerror(result)));
  if (transfer->status() != 200)
    return std::unexpected(error_answer_message(answer));
  return {};
}

std::expected<HostReply, HostCallError> stream_events(
    const StreamRequest& request, const std::function<void(std::string_view text_so_far)>& on_text,
    platform::CancelSignal& cancel) {
  auto transfer = request_transfer(request);
  // Headers are added in order, and the first one that cannot be added ends the call as out of
  // memory.
  bool headers_made = transfer && transfer->add_header("Content-Type: application/json");
  for (const std::string& header : request.headers) {
    if (!headers_made)
      break;
    headers_made = transfer->add_header(header);
  }
  if (!headers_made)
    return std::unexpected(failure(HostCallFailure::host_gone, "out of memory"));

  Completion completion;
  completion.transfer = transfer.get();
  completion.api = request.api;
  // Completion holds pointers to the transfer and the listener; both live until this function
  // returns.
  completion.on_text = &on_text;
  transfer->set_post_body(request.body);
  transfer->on_body([&](std::string_view bytes) { return take_body(completion, bytes); });
  CURLcode result = transfer->perform(&cancel);
  read_answer_head(completion);

  // A cancel is reported as stopped before anything else, whatever error the cut transfer
  // returned.
  if (cancel.cancelled())
    return std::unexpected(failure(HostCallFailure::stopped, "stopped"));
  if (transfer->stalled())
    return std::unexpected(failure(HostCallFailure::stalled, "no answer came", completion.status));
  if (completion.fault)
    return std::unexpected(std::move(*completion.fault));
  // An error status takes precedence over the libcurl result, so the host's own message is shown.
  if (completion.status != 0 && completion.status != 200) {
    return std::unexpected(failure(HostCallFailure::refused,
                                   error_answer_message(completion.error_body), completion.status));
  }
  if (result != CURLE_OK)
    return std::unexpected(transfer_failure(result, completion));
  // Catches a 200 answer of the wrong type that sent no body, which take_body therefore never saw.
  if (completion.status == 200 && !completion.event_stream) {
    return std::unexpected(failure(HostCallFailure::not_an_answer,
                                   "the answer is not a stream of events", completion.status));
  }
  // A stream that ended without its last event is treated as the host going away.
  if (!completion.finished)
    return std::unexpected(failure(HostCallFailure::host_gone, "the answer broke off"));
  return std::move(completion.reply);
}

std::expected<HostReply, HostCallError> stream_completion(
    const std::filesystem::path& socket, const std::string& prompt,
    const CompletionOptions& options,
    const std::function<void(std::string_view text_so_far)>& on_text,
    platform::CancelSignal& cancel) {
  StreamRequest request;
  // No stall limit is set, so a host reading a long prompt is waited on for as long as the
  // connection lasts.
  request.url = std::string(k_host_address) + std::string(completion_path(CompletionApi::llama));
  request.unix_socket = socket;
  request.body = encode_json(completion_request(prompt, options));
  request.connect_limit = k_host_connect_limit;
  return stream_events(request, on_text, cancel);
}

}  // namespace pennowl::runtime
