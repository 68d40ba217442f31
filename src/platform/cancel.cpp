#include "platform/cancel.hpp"

#include <sys/eventfd.h>

#include <cstdint>

#include "platform/os_error.hpp"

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

std::expected<Wakeup, std::string> Wakeup::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return os_failure();
  return Wakeup(FileDescriptor(fd));
}

void Wakeup::notify() const {
  std::uint64_t one = 1;
  // A full counter still reads as readable, so a failed write loses nothing.
  [[maybe_unused]] ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

void Wakeup::clear() const {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t got = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace pennowl::platform
