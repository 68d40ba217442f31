#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/args.hpp"
#include "app/executor.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

// The one place that wires the subsystems together: the table of commands the page may call
// (name, the thread it runs on, the decoding of its arguments, the operation) and the dispatch
// that runs a call and answers it exactly once. The window, `serve`, `call` and `batch` all go
// through it.

namespace pennowl::app {

using core::EventSink;

enum class RunOn { main, background };

using CommandResult = std::expected<Json, std::string>;

// One entry of the command table: decoding, the operation and the encoding of its result.
// Main commands do not send events; background ones get the page's event sink, which may
// outlive the call (the heartbeat keeps it).
struct Command {
  std::string_view name;
  RunOn run_on;
  std::function<CommandResult(const ArgumentDecoder& arguments,
                              const std::shared_ptr<EventSink>& events)>
      run;
};

// The commands the page may call.
std::span<const Command> command_table();

// Exact, case-sensitive lookup.
const Command* find_command(std::string_view name);

using Reply = std::function<void(CommandResult)>;

// Runs one call: an unknown name is answered at once with "command {name} not found"; a main
// command is decoded and run on `main`; a background command on a thread of its own. `reply`
// is called exactly once, from whichever thread finished the call. Nothing thrown escapes.
void dispatch(std::string_view name, Json arguments, Executor& main,
              std::shared_ptr<EventSink> events, Reply reply);

// Decodes and runs one command on the calling thread, turning anything thrown into an error.
CommandResult run_command(const Command& command, const Json& arguments,
                          const std::shared_ptr<EventSink>& events);

}  // namespace pennowl::app
