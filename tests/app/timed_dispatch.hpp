#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string_view>

#include "app/commands.hpp"
#include "app/executor.hpp"

// Runs one command through the command table as the page does, keeping the moment its answer
// came: the tests of Stop measure from the stop to that moment.

namespace pennowl::app {

struct TimedAnswer {
  CommandResult result;
  std::chrono::steady_clock::time_point at;
};

inline std::future<TimedAnswer> dispatch_timed(std::string_view name, Json arguments,
                                               Executor& main, std::shared_ptr<EventSink> events) {
  auto answer = std::make_shared<std::promise<TimedAnswer>>();
  auto future = answer->get_future();
  dispatch(name, std::move(arguments), main, std::move(events), [answer](CommandResult result) {
    answer->set_value({std::move(result), std::chrono::steady_clock::now()});
  });
  return future;
}

}  // namespace pennowl::app
