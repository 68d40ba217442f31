#include "app/commands.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

namespace pennowl::app {

const Command* find_command(std::string_view name) {
  for (const Command& command : command_table()) {
    if (command.name == name)
      return &command;
  }
  return nullptr;
}

CommandResult run_command(const Command& command, const Json& arguments,
                          const std::shared_ptr<EventSink>& events) {
  try {
    return command.run(ArgumentDecoder(arguments, command.name), events);
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("command {} failed: {}", command.name, error.what()));
  } catch (...) {
    return std::unexpected(fmt::format("command {} failed", command.name));
  }
}

void dispatch(std::string_view name, Json arguments, Executor& main,
              std::shared_ptr<EventSink> events, Reply reply) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    reply(std::unexpected(fmt::format("command {} not found", name)));
    return;
  }
  auto work = [command, arguments = std::move(arguments), events = std::move(events),
               reply = std::move(reply)] { reply(run_command(*command, arguments, events)); };
  if (command->run_on == RunOn::main) {
    main.post(std::move(work));
  } else {
    // Background work may block for minutes (a chat request) or hours (the heartbeat's
    // starter returns quickly, but a chat does not), so every call gets its own thread.
    std::thread(std::move(work)).detach();
  }
}

}  // namespace pennowl::app
