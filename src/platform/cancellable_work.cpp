/*
 * Keeps a registry of running work by id, each entry holding an optional key and a shared
 * CancelSignal. begin adds an entry and returns an Entry whose destructor calls finish to remove
 * it. cancel and cancel_all collect the matching signals under the lock and cancel them after
 * releasing it.
 */
#include "platform/cancellable_work.hpp"

#include <algorithm>
#include <vector>

namespace pennowl::platform {

std::unique_ptr<CancellableWork::Entry> CancellableWork::begin(
    const std::optional<std::string>& key, Sharing sharing) {
  // Shared so that a signal collected by cancel_matching stays alive even when finish removes its
  // entry before the cancel reaches it.
  auto signal = std::make_shared<CancelSignal>();
  std::lock_guard lock(mutex_);
  // Only exclusive work with a key is checked against running work; keyless or shared work always
  // gets an entry.
  if (sharing == Sharing::exclusive && key &&
      std::any_of(running_.begin(), running_.end(),
                  [&](const auto& entry) { return entry.second.key == key; })) {
    return nullptr;
  }
  std::uint64_t id = ++next_id_;
  running_.emplace(id, Running{key, signal});
  return std::make_unique<Entry>(*this, id, std::move(signal));
}

std::size_t CancellableWork::cancel(const std::string& key) {
  return cancel_matching(key);
}

std::size_t CancellableWork::cancel_all() {
  return cancel_matching(std::nullopt);
}

std::size_t CancellableWork::cancel_matching(const std::optional<std::string>& key) {
  std::vector<std::shared_ptr<CancelSignal>> chosen;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, running] : running_) {
      if (!key || running.key == key)
        chosen.push_back(running.signal);
    }
  }
  // Outside the registry's lock: a signal's wake-ups take the locks of whatever they wake.
  for (const auto& signal : chosen) signal->cancel();
  return chosen.size();
}

void CancellableWork::finish(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

}  // namespace pennowl::platform
