/*
 * Keeps the chat requests of this process in one shared CancellableWork, each under an optional id
 * that several requests may share, so that a stop can cancel one id or all of them.
 */
#include "agent/requests.hpp"

namespace pennowl::agent {

namespace {

constexpr std::string_view k_not_running =
    "No reply with that id is being written; it may have finished already.";

}  // namespace

std::unique_ptr<RunningRequests::Entry> RunningRequests::begin(
    const std::optional<std::string>& request_id) {
  return work_.begin(request_id, platform::CancellableWork::Sharing::shared);
}

std::expected<void, std::string> RunningRequests::stop(
    const std::optional<std::string>& request_id) {
  if (!request_id) {
    work_.cancel_all();
    return {};
  }
  // A count of zero means nothing under that id was cancelled, so the caller gets the not-running
  // text.
  if (work_.cancel(*request_id) == 0)
    return std::unexpected(std::string(k_not_running));
  return {};
}

RunningRequests& running_requests() {
  static RunningRequests requests;
  return requests;
}

}  // namespace pennowl::agent
