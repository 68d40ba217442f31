#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/file_descriptor.hpp"

namespace pennowl::platform {

// A one-way "stop now" flag that work on other threads watches. cancel() may be called from any
// thread any number of times. Work that blocks (a poll, a transfer) registers a wake-up with
// on_cancel, so that it returns at once instead of at its next time-out.
class CancelSignal {
 public:
  class Subscription;

  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void cancel();
  // Takes no lock, so it may be asked while holding any lock of one's own.
  bool cancelled() const { return cancelled_.load(); }

  // Runs `wake` once when the signal is cancelled (at once when it already is). The wake-up runs
  // on the cancelling thread while the signal's lock is held, so it must be quick and must not
  // use the signal; once the subscription is gone it never runs again.
  [[nodiscard]] Subscription on_cancel(std::function<void()> wake);

 private:
  void unsubscribe(std::uint64_t id);

  std::mutex mutex_;
  std::atomic<bool> cancelled_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakes_;
};

class CancelSignal::Subscription {
 public:
  Subscription() = default;
  Subscription(CancelSignal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription() { reset(); }
  void reset();

 private:
  CancelSignal* signal_ = nullptr;
  std::uint64_t id_ = 0;
};

// A file descriptor that poll() sees as readable once notify() was called, for waking a thread
// that waits on other descriptors (on Windows a manual-reset event, which is waited for with
// the pipes by `wait_until_readable`).
class Wakeup {
 public:
  static std::expected<Wakeup, std::string> create();
  NativeHandle fd() const { return fd_.get(); }
  void notify() const;
  // Resets the readable state after a wake-up was seen.
  void clear() const;

 private:
  explicit Wakeup(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

}  // namespace pennowl::platform
