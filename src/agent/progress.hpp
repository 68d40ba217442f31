#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "platform/local_time.hpp"

// What the page shows of a reply while the model is still writing it.

namespace pennowl::agent {

// The reply as it will look so far. `earlier` is the visible reply of the request's earlier model
// calls; `output` is the raw output of the current call so far. The text goes through the same
// cleaning and tag hiding as the final reply; a tag, speaker line or cut marker that has begun
// but not ended is held back, so nothing appears that the finished reply would not show.
std::string reply_so_far(std::string_view earlier, std::string_view output,
                         std::string_view assistant_name);

// Sends `reply_progress` events {"requestId", "text"}: only a text that changed, at most one
// update per interval. A change inside the interval waits for the next change after it; the final
// answer replaces whatever was sent last.
class ProgressReporter {
 public:
  ProgressReporter(core::EventSink& events, std::optional<std::string> request_id,
                   platform::Clock& clock,
                   std::chrono::milliseconds interval = std::chrono::milliseconds(50));

  void update(const std::string& text);
  // Sends a changed text at once, even within the interval: for a part of the reply that the
  // page should show while something slow runs. It comes at most once per model call, so it
  // cannot flood the page, and waiting out the interval would hold up the reply itself.
  void settle(const std::string& text);
  // The text the page shows now: the last one sent.
  const std::string& shown() const { return shown_; }

 private:
  core::EventSink& events_;
  std::optional<std::string> request_id_;
  platform::Clock& clock_;
  std::chrono::milliseconds interval_;
  std::string shown_;
  std::optional<platform::TimePoint> last_sent_;

  // True while the interval since the last event has not passed.
  bool too_soon(platform::TimePoint now) const;
  void send(const std::string& text, platform::TimePoint now);
};

}  // namespace pennowl::agent
