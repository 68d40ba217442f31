#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/local_time.hpp"

// The companion's file work on paths the sandbox has already accepted. Each path is canonical,
// so it is opened one component at a time with links refused: a folder swapped for a link after
// the check makes the operation fail instead of reaching outside.
namespace pennowl::workspace::detail {

inline constexpr size_t k_read_limit = 6000;
inline constexpr size_t k_list_limit = 80;
inline constexpr size_t k_write_limit = 40000;

// The whole text of the file (valid UTF-8 required).
std::expected<std::string, std::string> read_resolved_text(const std::filesystem::path& path);

// The folder's names, folders ending in the system's separator, sorted and cut to the listing
// limit.
std::expected<std::string, std::string> list_resolved_folder(const std::filesystem::path& path);

// Backs up an existing regular file into ".pennowl-backup" beside it, then replaces or creates
// the file with `text`.
std::expected<void, std::string> write_resolved_file(const std::filesystem::path& path,
                                                     std::string_view text, platform::Clock& clock);

}  // namespace pennowl::workspace::detail
