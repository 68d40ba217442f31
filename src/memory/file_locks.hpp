#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "core/data_dir.hpp"

namespace pennowl::memory::detail {

// The memory file names, in the order the reset removes them.
inline constexpr std::string_view k_memory_names[] = {"soul", "growth", "thoughts"};

bool is_memory_name(std::string_view name);

// Serialises every read-modify-write of one memory file, within the process and across
// processes, so that a note added while another note or an edit is being written is not lost.
// `name` must be a memory name. With `if_present`, no data directory is created for the lock.
class MemoryFileLock {
 public:
  explicit MemoryFileLock(std::string_view name,
                          core::MissingDataDir missing = core::MissingDataDir::create);

 private:
  std::lock_guard<std::mutex> in_process_;
  std::optional<platform::FileLock> across_processes_;
};

}  // namespace pennowl::memory::detail
