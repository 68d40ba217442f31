#include "runtime/host/client.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "platform/curl.hpp"

namespace pennowl::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds k_host_connect_limit{5'000};
constexpr long k_health_timeout_ms = 2'000;
constexpr std::chrono::milliseconds k_poll_limit{1'000};
constexpr const char* k_host_address = "http://localhost";
constexpr std::string_view k_event_stream_type = "text/event-stream";

using platform::CurlHandle;
using platform::CurlList;
using platform::CurlMulti;

// A handle that talks to the socket only: no proxy, no signals, a connect limit.
CurlHandle socket_handle(const std::filesystem::path& socket, const std::string& address) {
  CurlHandle curl = platform::new_curl_handle();
  if (!curl)
    return curl;
  curl_easy_setopt(curl.get(), CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(k_host_connect_limit.count()));
  return curl;
}

// A handle for the request: the socket, or the network with http and https alone, no proxy
// (the key must reach the server and nobody between), no redirects, certificates checked.
CurlHandle request_handle(const StreamRequest& request) {
  CurlHandle curl = platform::new_curl_handle();
  if (!curl)
    return curl;
  if (!request.unix_socket.empty())
    curl_easy_setopt(curl.get(), CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_limit.count()));
  return curl;
}

size_t discard_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

// Keeps a short answer; a longer one is cut, which is enough for its error message.
size_t keep_body(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<std::string*>(user);
  body.append(data, std::min(size * count, size_t{65536} - std::min(body.size(), size_t{65536})));
  return size * count;
}

// The state of one streamed completion, filled by the callbacks.
struct Transfer {
  CURL* curl = nullptr;
  CompletionApi api = CompletionApi::llama;
  const std::function<void(std::string_view)>* on_text = nullptr;
  EventStreamParser parser;
  long status = 0;
  bool event_stream = false;
  std::string error_body;
  HostReply reply;
  bool finished = false;
  std::optional<HostCallError> fault;
  Clock::time_point last_byte = Clock::now();
};

void take_events(Transfer& transfer, std::string_view bytes) {
  for (const std::string& data : transfer.parser.feed(bytes)) {
    auto event = parse_event(transfer.api, data);
    if (!event) {
      bool server_error = event.error().kind == EventFault::Kind::server_error;
      transfer.fault =
          HostCallError{server_error ? HostCallFailure::refused : HostCallFailure::not_an_answer,
                        std::move(event.error().text), server_error ? 0 : transfer.status};
      return;
    }
    transfer.reply.text += event->content;
    if (event->figures)
      transfer.reply.figures = event->figures;
    if (!event->content.empty() && *transfer.on_text)
      (*transfer.on_text)(transfer.reply.text);
    if (event->last)
      transfer.finished = true;
  }
}

// The status and the kind of body, read once, with the first byte of the body.
void read_answer_head(Transfer& transfer) {
  if (transfer.status != 0)
    return;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
  const char* type = nullptr;
  curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_TYPE, &type);
  transfer.event_stream =
      type != nullptr && std::string_view(type).starts_with(k_event_stream_type);
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_byte = Clock::now();
  return size * count;
}

// Returning less than the size given ends the transfer, which is how a refusal or a failing
// listener stops it; nothing may be thrown through libcurl.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  transfer.last_byte = Clock::now();
  read_answer_head(transfer);
  if (transfer.status != 200) {
    transfer.error_body.append(data, bytes);
    return bytes;
  }
  if (!transfer.event_stream) {
    transfer.fault = HostCallError{HostCallFailure::not_an_answer,
                                   "the answer is not a stream of events", transfer.status};
    return 0;
  }
  try {
    take_events(transfer, std::string_view(data, bytes));
  } catch (const std::exception& failure) {
    transfer.fault = HostCallError{HostCallFailure::refused, failure.what(), 0};
  }
  return transfer.fault ? 0 : bytes;
}

HostCallError failure(HostCallFailure kind, std::string detail, long status = 0) {
  return HostCallError{kind, std::move(detail), status};
}

// Why a transfer that ended with `result` gave no complete answer.
HostCallError transfer_failure(CURLcode result, const Transfer& transfer, const char* message) {
  std::string detail = message[0] != '\0' ? message : curl_easy_strerror(result);
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return failure(HostCallFailure::unreachable, std::move(detail));
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connection has a time limit.
      if (transfer.status == 0)
        return failure(HostCallFailure::unreachable, std::move(detail));
      break;
    default:
      break;
  }
  return failure(HostCallFailure::host_gone, std::move(detail));
}

// Runs the transfer until it ends, the request is cancelled or nothing arrives for the stall
// limit (true then).
bool run_transfer(CURLM* multi, Transfer& transfer, const StreamRequest& request,
                  const platform::CancelSignal& cancel) {
  int running = 1;
  while (running > 0 && !cancel.cancelled()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK)
      break;
    if (running == 0)
      break;
    std::chrono::milliseconds wait = k_poll_limit;
    if (request.stall_limit) {
      auto quiet =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer.last_byte);
      if (quiet >= *request.stall_limit)
        return true;
      wait = std::min(wait, *request.stall_limit - quiet);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, wait.count())),
                    nullptr);
  }
  return false;
}

}  // namespace

void prepare_host_client() {
  platform::set_up_curl();
}

bool host_is_ready(const std::filesystem::path& socket) {
  CurlHandle curl = socket_handle(socket, std::string(k_host_address) + "/health");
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

std::expected<void, std::string> slot_action(const std::filesystem::path& socket, HostSlot slot,
                                             SlotAction action, const std::string& filename,
                                             std::chrono::milliseconds limit) {
  std::string_view name = action == SlotAction::save      ? "save"
                          : action == SlotAction::restore ? "restore"
                                                          : "erase";
  std::string address =
      fmt::format("{}/slots/{}?action={}", k_host_address, static_cast<int>(slot), name);
  CurlHandle curl = socket_handle(socket, address);
  CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!curl || !headers)
    return std::unexpected(std::string("out of memory"));
  std::string body = encode_json(Json{{"filename", filename}});
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK)
    return std::unexpected(std::string(curl_easy_strerror(result)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return std::unexpected(error_answer_message(answer));
  return {};
}

std::expected<HostReply, HostCallError> stream_events(
    const StreamRequest& request, const std::function<void(std::string_view text_so_far)>& on_text,
    platform::CancelSignal& cancel) {
  CurlHandle curl = request_handle(request);
  CurlMulti multi(curl_multi_init());
  CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  bool headers_made = static_cast<bool>(headers);
  for (const std::string& header : request.headers) {
    if (!headers_made)
      break;
    curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
    headers_made = longer != nullptr;
  }
  if (!curl || !multi || !headers_made)
    return std::unexpected(failure(HostCallFailure::host_gone, "out of memory"));

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.api = request.api;
  transfer.on_text = &on_text;
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
  curl_multi_add_handle(multi.get(), curl.get());

  // Declared after the multi handle, so it is gone before the handle is cleaned up.
  auto subscription = cancel.on_cancel([handle = multi.get()] { curl_multi_wakeup(handle); });
  bool stalled = run_transfer(multi.get(), transfer, request, cancel);
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* done = curl_multi_info_read(multi.get(), &left)) {
    if (done->msg == CURLMSG_DONE)
      result = done->data.result;
  }
  read_answer_head(transfer);
  curl_multi_remove_handle(multi.get(), curl.get());

  if (cancel.cancelled())
    return std::unexpected(failure(HostCallFailure::stopped, "stopped"));
  if (stalled)
    return std::unexpected(failure(HostCallFailure::stalled, "no answer came", transfer.status));
  if (transfer.fault)
    return std::unexpected(std::move(*transfer.fault));
  if (transfer.status != 0 && transfer.status != 200) {
    return std::unexpected(failure(HostCallFailure::refused,
                                   error_answer_message(transfer.error_body), transfer.status));
  }
  if (result != CURLE_OK)
    return std::unexpected(transfer_failure(result, transfer, message));
  if (transfer.status == 200 && !transfer.event_stream) {
    return std::unexpected(failure(HostCallFailure::not_an_answer,
                                   "the answer is not a stream of events", transfer.status));
  }
  if (!transfer.finished)
    return std::unexpected(failure(HostCallFailure::host_gone, "the answer broke off"));
  return std::move(transfer.reply);
}

std::expected<HostReply, HostCallError> stream_completion(
    const std::filesystem::path& socket, const std::string& prompt,
    const CompletionOptions& options,
    const std::function<void(std::string_view text_so_far)>& on_text,
    platform::CancelSignal& cancel) {
  StreamRequest request;
  request.url = std::string(k_host_address) + std::string(completion_path(CompletionApi::llama));
  request.unix_socket = socket;
  request.body = encode_json(completion_request(prompt, options));
  request.connect_limit = k_host_connect_limit;
  return stream_events(request, on_text, cancel);
}

}  // namespace pennowl::runtime
