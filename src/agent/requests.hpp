#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cancel.hpp"

// The chat requests being written, so that a stop can reach them.

namespace pennowl::agent {

class RunningRequests {
 public:
  // A request's place in the list, for as long as it runs.
  class Entry {
   public:
    Entry(RunningRequests& owner, std::uint64_t key, std::shared_ptr<platform::CancelSignal> signal)
        : owner_(&owner), key_(key), signal_(std::move(signal)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { owner_->finish(key_); }
    platform::CancelSignal& signal() const { return *signal_; }

   private:
    RunningRequests* owner_;
    std::uint64_t key_;
    std::shared_ptr<platform::CancelSignal> signal_;
  };

  // Registers a request under its id (several may share one; none is fine too).
  std::unique_ptr<Entry> begin(const std::optional<std::string>& request_id);

  // Stops the requests with this id, or every request when no id is given. Stopping twice is
  // harmless; an id that is not running (finished, or never started) gets a clear text.
  std::expected<void, std::string> stop(const std::optional<std::string>& request_id);

 private:
  struct Running {
    std::optional<std::string> id;
    std::shared_ptr<platform::CancelSignal> signal;
  };
  void finish(std::uint64_t key);

  std::mutex mutex_;
  std::uint64_t next_key_ = 0;
  std::map<std::uint64_t, Running> running_;
};

// The requests of this process.
RunningRequests& running_requests();

}  // namespace pennowl::agent
