/*
 * Runs one libcurl easy transfer through a multi handle of its own, so that a CancelSignal and a
 * silence limit can cut it short. The constructor points libcurl's header and body callbacks at
 * this object: headers go into ResponseHeaders, body chunks go to the receiver, and both refresh
 * the time of the last byte. perform alternates curl_multi_perform and curl_multi_poll until the
 * transfer ends, is cancelled or stalls, then reads the result code from the multi handle.
 */
#include "platform/curl_transfer.hpp"

#include <algorithm>

#include "platform/ascii.hpp"

namespace pennowl::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for the socket before the limits are looked at again.
constexpr std::chrono::milliseconds k_poll_limit{1'000};

}  // namespace

void ResponseHeaders::take(std::string_view line) {
  // libcurl reports the headers of every answer it gets, so each status line clears the list and
  // value() sees only the latest answer's headers.
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx answer, for instance).
    headers_.clear();
    complete_ = false;
  } else if (line == "\r\n" || line == "\n") {
    complete_ = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Names and values are trimmed of ASCII space, the value's trailing CR LF included; a line
    // without a colon is ignored.
    headers_.emplace_back(std::string(trim_ascii_space(line.substr(0, colon))),
                          std::string(trim_ascii_space(line.substr(colon + 1))));
  }
}

std::optional<std::string_view> ResponseHeaders::value(std::string_view name) const {
  // The first header of that name wins, compared without regard to ASCII case.
  for (const auto& [key, value] : headers_) {
    if (equals_ignoring_ascii_case(key, name))
      return value;
  }
  return std::nullopt;
}

std::unique_ptr<CurlTransfer> CurlTransfer::create() {
  CurlHandle curl = new_curl_handle();
  if (!curl)
    return nullptr;
  return std::unique_ptr<CurlTransfer>(new CurlTransfer(std::move(curl)));
}

CurlTransfer::CurlTransfer(CurlHandle curl) : curl_(std::move(curl)) {
  CURL* handle = curl_.get();
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // libcurl writes its own message here, which error_text prefers to the generic text of the
  // result code.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer_.data());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CurlTransfer::take_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlTransfer::take_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
}

bool CurlTransfer::add_header(const std::string& line) {
  // The list's head is set on the handle only once, at the first header; later appends extend that
  // same list.
  curl_slist* longer = curl_slist_append(request_headers_.get(), line.c_str());
  if (longer == nullptr)
    return false;
  if (!request_headers_) {
    request_headers_ = CurlList(longer);
    curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, longer);
  }
  return true;
}

void CurlTransfer::set_post_body(const std::string& body) {
  // libcurl keeps the pointer rather than a copy, so body must outlive the transfer; the explicit
  // size lets it hold NUL bytes.
  curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

void CurlTransfer::set_connect_limit(std::chrono::milliseconds limit) {
  curl_easy_setopt(curl_.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
}

void CurlTransfer::set_time_limit(std::chrono::milliseconds limit) {
  curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

void CurlTransfer::set_minimum_speed(long bytes_per_second, std::chrono::seconds over) {
  curl_easy_setopt(curl_.get(), CURLOPT_LOW_SPEED_LIMIT, bytes_per_second);
  curl_easy_setopt(curl_.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(over.count()));
}

void CurlTransfer::set_receive_buffer(long bytes) {
  curl_easy_setopt(curl_.get(), CURLOPT_BUFFERSIZE, bytes);
}

size_t CurlTransfer::take_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<CurlTransfer*>(user);
  // Header bytes also count as activity for the silence limit.
  transfer.last_byte_ = Clock::now();
  transfer.headers_.take(std::string_view(data, size * count));
  return size * count;
}

// Returning less than the size given ends the transfer, which is how a receiver stops it;
// nothing may be thrown through libcurl.
size_t CurlTransfer::take_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<CurlTransfer*>(user);
  size_t length = size * count;
  transfer.last_byte_ = Clock::now();
  bool taken = false;
  try {
    // Without a receiver, every chunk counts as taken and is discarded.
    taken = !transfer.receiver_ || transfer.receiver_(std::string_view(data, length));
  } catch (...) {
    taken = false;
  }
  if (!taken)
    return 0;
  transfer.received_ += length;
  return length;
}

CURLcode CurlTransfer::perform(CancelSignal* cancel) {
  CurlMulti multi(curl_multi_init());
  // Failing to make or attach the multi handle is reported as out of memory.
  if (!multi || curl_multi_add_handle(multi.get(), curl_.get()) != CURLM_OK)
    return CURLE_OUT_OF_MEMORY;
  {
    // Gone before the handle is taken off the multi handle, which it wakes.
    CancelSignal::Subscription subscription;
    if (cancel != nullptr)
      subscription = cancel->on_cancel([handle = multi.get()] { curl_multi_wakeup(handle); });
    last_byte_ = Clock::now();
    int running = 1;
    while (running > 0 && (cancel == nullptr || !cancel->cancelled())) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK || running == 0)
        break;
      std::chrono::milliseconds wait = k_poll_limit;
      if (silence_limit_) {
        auto quiet =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_byte_);
        // With a 5 s limit and 3.2 s of quiet, the poll waits min(1 s, 1.8 s) = 1 s; at 4.5 s it
        // waits 0.5 s; at 5 s the transfer is marked stalled and the loop ends.
        if (quiet >= *silence_limit_) {
          stalled_ = true;
          break;
        }
        wait = std::min(wait, *silence_limit_ - quiet);
      }
      curl_multi_poll(multi.get(), nullptr, 0,
                      static_cast<int>(std::max<std::int64_t>(1, wait.count())), nullptr);
    }
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  // Only a finished transfer posts a DONE message, so after a cancel or a stall result stays
  // CURLE_OK.
  while (CURLMsg* done = curl_multi_info_read(multi.get(), &left)) {
    if (done->msg == CURLMSG_DONE)
      result = done->data.result;
  }
  // Taken off before the multi handle is cleaned up when it goes out of scope.
  curl_multi_remove_handle(multi.get(), curl_.get());
  return result;
}

long CurlTransfer::status() const {
  long status = 0;
  curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string CurlTransfer::error_text(CURLcode result) const {
  // An empty buffer means libcurl left no message, so the generic text of the code is used
  // instead.
  std::string_view own(error_buffer_.data());
  return std::string(own.empty() ? curl_easy_strerror(result) : own);
}

}  // namespace pennowl::platform
