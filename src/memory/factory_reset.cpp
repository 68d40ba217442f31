#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/state.hpp"
#include "memory/file_locks.hpp"
#include "memory/memory.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace pennowl::memory {

namespace {

// Entries removed in this order; the first three are the memory files.
constexpr std::string_view k_reset_files[] = {
    "soul.md",      "growth.md",
    "thoughts.md",  "folders.saved.json",
    "folders.json", "folders.imported.json",
};

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);  // follows links
}

// Deletes one entry when it is a regular file: true when it was removed, false when there was
// nothing to remove.
std::expected<bool, std::string> remove_file_entry(const std::filesystem::path& folder,
                                                   std::string_view entry) {
  std::filesystem::path path = folder / entry;
  if (!is_existing_file(path))
    return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT)
      return false;
    return std::unexpected(
        fmt::format("Could not remove {}: {}", entry, platform::last_os_error_text()));
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> factory_reset(bool delete_models) {
  // First and for good: a failure below must not leave the heartbeat running.
  core::heartbeat_generation().fetch_add(1);

  std::filesystem::path folder = core::data_dir();
  unsigned removed = 0;
  for (std::string_view entry : k_reset_files) {
    // A memory file is not deleted halfway through a note being written to it.
    std::optional<std::unique_lock<std::mutex>> lock;
    std::string_view stem = entry.substr(0, entry.find('.'));
    if (entry.ends_with(".md") && detail::is_memory_name(stem)) {
      lock.emplace(detail::memory_file_mutex(stem));
    }
    auto result = remove_file_entry(folder, entry);
    if (!result)
      return std::unexpected(result.error());
    if (*result)
      ++removed;
  }

  if (delete_models) {
    std::filesystem::path models = folder / "models";
    std::error_code error;
    if (std::filesystem::is_directory(models, error)) {
      std::filesystem::remove_all(models, error);
      if (error) {
        return std::unexpected(
            fmt::format("Could not remove the models: {}", platform::error_code_text(error)));
      }
      ++removed;
    }
  }
  return fmt::format("Reset complete ({} items removed)", removed);
}

}  // namespace pennowl::memory
