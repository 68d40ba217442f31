#include "agent/requests.hpp"

#include <vector>

namespace pennowl::agent {

namespace {

constexpr std::string_view k_not_running =
    "No reply with that id is being written; it may have finished already.";

}  // namespace

std::unique_ptr<RunningRequests::Entry> RunningRequests::begin(
    const std::optional<std::string>& request_id) {
  auto signal = std::make_shared<platform::CancelSignal>();
  std::lock_guard lock(mutex_);
  std::uint64_t key = ++next_key_;
  running_.emplace(key, Running{request_id, signal});
  return std::make_unique<Entry>(*this, key, std::move(signal));
}

std::expected<void, std::string> RunningRequests::stop(
    const std::optional<std::string>& request_id) {
  std::vector<std::shared_ptr<platform::CancelSignal>> chosen;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, running] : running_) {
      if (!request_id || running.id == request_id)
        chosen.push_back(running.signal);
    }
  }
  if (request_id && chosen.empty())
    return std::unexpected(std::string(k_not_running));
  // Outside the list's lock: a signal's wake-ups take the locks of whatever they wake.
  for (const auto& signal : chosen) signal->cancel();
  return {};
}

void RunningRequests::finish(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  running_.erase(key);
}

RunningRequests& running_requests() {
  static RunningRequests requests;
  return requests;
}

}  // namespace pennowl::agent
