#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/cancellable_work.hpp"

// The chat requests being written, so that a stop can reach them.

namespace pennowl::agent {

class RunningRequests {
 public:
  using Entry = platform::CancellableWork::Entry;

  // Registers a request under its id (several may share one; none is fine too).
  std::unique_ptr<Entry> begin(const std::optional<std::string>& request_id);

  // Stops the requests with this id, or every request when no id is given. Stopping twice is
  // harmless; an id that is not running (finished, or never started) gets a clear text.
  std::expected<void, std::string> stop(const std::optional<std::string>& request_id);

 private:
  platform::CancellableWork work_;
};

// The requests of this process.
RunningRequests& running_requests();

}  // namespace pennowl::agent
