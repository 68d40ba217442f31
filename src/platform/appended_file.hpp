#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_types.hpp"

// Files that grow a line at a time (a log that must survive a crash), and what tells a reader
// that a file changed since it last looked.

namespace pennowl::platform {

// Makes `path` a new regular file with the permission bits `mode` (the umask applies), holding
// `bytes`, synced with its folder before it returns: false when the name is taken already
// (nothing changes then).
std::expected<bool, std::string> create_new_file(const std::filesystem::path& path,
                                                 std::string_view bytes, FileMode mode);

// Appends `line` (ending in a line feed) to an existing regular file with one write, and makes
// it durable before returning. A file whose last byte is not a line feed ends in a line cut
// short by a crash: a line feed goes first, so that the new line never joins the torn one. A
// link in place of the file is refused; a missing file fails with the system's "No such file".
std::expected<void, std::string> append_line_synced(const std::filesystem::path& path,
                                                    std::string_view line);

// What changes whenever a file's content changes: its size, its modification time and, for a
// file replaced by a rename, its identity.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file (not following a link); nothing for anything else or when
// missing.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Takes away from an existing file or folder of this user every permission bit outside
// `allowed` (0700 for a private folder, 0600 for a private file). A missing entry, a link and
// another user's entry are left alone; the error is the system's text.
std::expected<void, std::string> restrict_permissions(const std::filesystem::path& path,
                                                      FileMode allowed);

}  // namespace pennowl::platform
