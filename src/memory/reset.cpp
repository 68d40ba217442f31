#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "memory/file_locks.hpp"
#include "memory/memory.hpp"
#include "platform/files.hpp"

namespace pennowl::memory {

std::expected<unsigned, std::string> remove_memory_files() {
  std::filesystem::path folder = core::data_dir();
  unsigned removed = 0;
  for (std::string_view name : detail::k_memory_names) {
    // A memory file is not deleted halfway through a note being written to it.
    std::lock_guard lock(detail::memory_file_mutex(name));
    std::string file = fmt::format("{}.md", name);
    auto result = platform::remove_regular_file(folder / file);
    if (!result)
      return std::unexpected(fmt::format("Could not remove {}: {}", file, result.error()));
    removed += *result ? 1 : 0;
  }
  return removed;
}

}  // namespace pennowl::memory
