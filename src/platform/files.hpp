#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pennowl::platform {

// A path holding a NUL cannot reach the system whole: it would name only the part before it.
inline bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// Replaces a file's whole content so that a crash leaves either the old or the new bytes.
// An ordinary file (one hard link, not a link, writable, in a writable folder) and a new file
// are written to a temporary file beside the target, synced and renamed over it, keeping the old
// permission bits. A link, a file with several hard links, or a file in a folder we may not
// write to is written in place, so links, hard links and ownership keep working and a read-only
// file still fails with the system's own error.
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::string_view bytes);

// Reads a whole regular file. Anything else (a folder, a FIFO, a device) is refused without
// blocking: a folder with the system's "Is a directory" text, the rest with "not a regular file".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

// The same for a file already opened (with O_NONBLOCK, so that a FIFO did not block the open).
std::expected<std::string, std::string> read_open_regular_file(int fd);

// Writes `name` inside an open folder through a temporary file beside it (synced, given
// `keep_mode` when set) that is renamed over it; the folder is synced afterwards.
std::expected<void, std::string> write_by_rename_at(int folder_fd, const std::string& name,
                                                    std::string_view bytes,
                                                    std::optional<mode_t> keep_mode);

// Makes a folder's entries durable (best effort).
void sync_folder(int folder_fd);

// Writes all bytes to an open descriptor, going on after short writes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// read_regular_file, then requires valid UTF-8 ("stream did not contain valid UTF-8").
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Creates a folder and all missing parents; succeeds when it already exists.
std::expected<void, std::string> create_folders(const std::filesystem::path& path);

// Removes the entry when it is a regular file or a link to one (only the link goes): true when
// it was removed, false when there was no such file to remove; the system's error text else.
std::expected<bool, std::string> remove_regular_file(const std::filesystem::path& path);

// The text of a std::error_code from the file-system library, in the shared OS error form.
std::string error_code_text(const std::error_code& error);

}  // namespace pennowl::platform
