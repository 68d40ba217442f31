/*
 * Implements CancelSignal's one-way flag and its list of wake-ups, and the Subscription that takes
 * its wake-up back out of that list when it is reset, moved onto or destroyed.
 */
#include "platform/cancel.hpp"

#include <cstdint>

namespace pennowl::platform {

void CancelSignal::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_)
    return;
  cancelled_ = true;
  for (auto& [id, wake] : wakes_) wake();
}

CancelSignal::Subscription CancelSignal::on_cancel(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // A subscriber that arrives after the cancel is woken at once, still under the lock, and is
  // registered anyway so that its Subscription removes it as usual.
  if (cancelled_)
    wake();
  std::uint64_t id = ++next_id_;
  wakes_.emplace(id, std::move(wake));
  return Subscription(this, id);
}

void CancelSignal::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  wakes_.erase(id);
}

CancelSignal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

CancelSignal::Subscription& CancelSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void CancelSignal::Subscription::reset() {
  if (signal_ != nullptr)
    std::exchange(signal_, nullptr)->unsubscribe(id_);
}

}  // namespace pennowl::platform
