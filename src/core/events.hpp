#pragma once

#include <string_view>

#include "core/json.hpp"

// Events: how any part of the core tells the page something while a call runs or between calls
// (a reply growing, a file saved, a heartbeat pulse).

namespace pennowl::core {

// Where events to the page go. emit may be called from any thread and never throws; an event
// that cannot be delivered is dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

// Drops every event (for callers that have no page).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

}  // namespace pennowl::core
