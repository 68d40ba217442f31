#include "app/factory_reset.hpp"

#include <fmt/format.h>

#include "chats/chats.hpp"
#include "core/heartbeat.hpp"
#include "memory/memory.hpp"
#include "runtime/library/download.hpp"
#include "runtime/remote/remote_server.hpp"
#include "runtime/runtime.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::app {

std::expected<std::string, std::string> factory_reset(ModelFiles models) {
  // A failure below must not leave the heartbeat or a loaded model running.
  core::stop_heartbeat();
  runtime::unload_model(runtime::ChatReading::drop);

  unsigned removed = 0;
  auto count =
      [&removed](std::expected<unsigned, std::string> result) -> std::expected<void, std::string> {
    if (!result)
      return std::unexpected(std::move(result.error()));
    removed += *result;
    return {};
  };
  if (auto done = count(memory::remove_memory_files()); !done)
    return std::unexpected(done.error());
  if (auto done = count(workspace::remove_folder_lists()); !done)
    return std::unexpected(done.error());
  if (auto done = count(chats::remove_chats()); !done)
    return std::unexpected(done.error());
  if (auto done = count(runtime::forget_model_server()); !done)
    return std::unexpected(done.error());
  // Unfinished downloads go in any case: they are not models yet.
  if (auto done = count(runtime::remove_partial_downloads()); !done)
    return std::unexpected(done.error());
  if (models == ModelFiles::remove) {
    if (auto done = count(runtime::remove_models_folder()); !done)
      return std::unexpected(done.error());
  }
  // The saved readings hold the conversation as the model read it: a cache, not counted.
  if (auto forgotten = runtime::forget_saved_readings(); !forgotten)
    return std::unexpected(forgotten.error());
  return fmt::format("Reset complete ({} items removed)", removed);
}

}  // namespace pennowl::app
