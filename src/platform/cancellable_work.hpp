#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cancel.hpp"

namespace pennowl::platform {

// Work running on other threads that a stop can reach by its key (a chat request by its id, a
// download by its address), each piece with a CancelSignal of its own for as long as it runs.
class CancellableWork {
 public:
  // Whether a piece of work may start under a key that running work holds already.
  enum class Sharing { shared, exclusive };

  // A piece of work's place in the registry, for as long as it runs.
  class Entry {
   public:
    Entry(CancellableWork& owner, std::uint64_t id, std::shared_ptr<CancelSignal> signal)
        : owner_(&owner), id_(id), signal_(std::move(signal)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { owner_->finish(id_); }
    CancelSignal& signal() const { return *signal_; }

   private:
    CancellableWork* owner_;
    std::uint64_t id_;
    std::shared_ptr<CancelSignal> signal_;
  };

  // Registers work under `key` (none: only cancel_all reaches it). Nothing when the work is
  // exclusive and work of the same key runs already.
  std::unique_ptr<Entry> begin(const std::optional<std::string>& key, Sharing sharing);

  // Cancels the running work of the key; how many pieces that was.
  std::size_t cancel(const std::string& key);
  // Cancels all running work; how many pieces that was.
  std::size_t cancel_all();

 private:
  struct Running {
    std::optional<std::string> key;
    std::shared_ptr<CancelSignal> signal;
  };
  std::size_t cancel_matching(const std::optional<std::string>& key);
  void finish(std::uint64_t id);

  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Running> running_;
};

}  // namespace pennowl::platform
