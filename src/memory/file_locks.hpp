#pragma once

#include <mutex>
#include <string_view>

namespace pennowl::memory::detail {

// The memory file names, in the order the reset removes them.
inline constexpr std::string_view k_memory_names[] = {"soul", "growth", "thoughts"};

bool is_memory_name(std::string_view name);

// Serialises every read-modify-write of one memory file within the process, so that a note
// added while another note or an edit is being written is not lost. `name` must be a memory name.
std::mutex& memory_file_mutex(std::string_view name);

}  // namespace pennowl::memory::detail
