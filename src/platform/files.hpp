#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_types.hpp"

namespace pennowl::platform {

// A path holding a NUL cannot reach the system whole: it would name only the part before it.
inline bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// How a whole-file write treats a file that has other hard links: write through them (every
// name sees the new content) or detach this name from them (the other names keep the old).
enum class SharedFile { write_through, detach };

// Replaces a file's whole content so that a crash leaves the old or the new bytes. A new file,
// and a file of this process's user without extended attributes (ACLs) in a folder we may
// write, get a new file of the same permission bits, written, synced and renamed into place.
// Others are written in place, which keeps their owner, attributes and hard links; their old
// content waits in a copy beside them (".{name}.pennowl-old") until the new one is durable.
// A link is followed to the file it names (even a dangling one), and that file is replaced. A
// read-only file fails with the system's own error. A file made anew gets the permission bits
// `new_file_mode` (the umask applies) from its creation on: with 0600, nobody else can read it
// even for a moment.
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       FileMode new_file_mode = 0666);

// The same for the entry `name` of an open folder, with a choice for hard-linked files
// (write_through is the rule above; detach always renames). A link in place of the file is
// refused, and anything other than a regular file is refused without being opened for writing.
std::expected<void, std::string> replace_file_contents_in(NativeHandle folder_fd,
                                                          const std::string& name,
                                                          std::string_view bytes, SharedFile shared,
                                                          FileMode new_file_mode = 0666);

// Reads a whole regular file. Anything else (a folder, a FIFO, a device) is refused without
// blocking: a folder with the system's "Is a directory" text, the rest with "not a regular file".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

// The same for a file already opened (with O_NONBLOCK, so that a FIFO did not block the open).
std::expected<std::string, std::string> read_open_regular_file(NativeHandle fd);

// Writes `name` inside an open folder through a new file beside it (synced, given `keep_mode`
// when set, else made with `new_file_mode`, to which the umask applies) that is renamed over
// it; the folder is synced afterwards. A process killed while writing leaves no temporary file
// behind.
std::expected<void, std::string> write_by_rename_at(NativeHandle folder_fd, const std::string& name,
                                                    std::string_view bytes,
                                                    std::optional<FileMode> keep_mode,
                                                    FileMode new_file_mode = 0666);

// Writes all bytes to an open descriptor, going on after short writes.
std::expected<void, std::string> write_all(NativeHandle fd, std::string_view bytes);

// What the system says of an open file.
struct FileStatus {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // the file's identity on its device
  std::uint64_t links = 1;  // how many names the file has
  FileMode mode = 0;        // the permission bits
};

// The status of the file open at `fd` when it is a regular file; a folder fails with the
// system's "Is a directory" text, anything else with "not a regular file".
std::expected<FileStatus, std::string> regular_file_status(NativeHandle fd);

// Reads an open descriptor to its end, handing each piece read to `take`; a failing `take`
// ends the reading with its error.
std::expected<void, std::string> read_pieces(
    NativeHandle fd, const std::function<std::expected<void, std::string>(std::string_view)>& take);

// read_regular_file, then requires valid UTF-8 ("stream did not contain valid UTF-8").
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Creates a folder and all missing parents; succeeds when it already exists. The folder
// itself, when it is made, gets the permission bits `mode` from its creation on (0700 for a
// private one), the parents the usual ones; the umask applies to both.
std::expected<void, std::string> create_folders(const std::filesystem::path& path,
                                                FileMode mode = 0777);

// Removes the entry when it is a regular file or a link to one (only the link goes): true when
// it was removed, false when there was no such file to remove; the system's error text else.
std::expected<bool, std::string> remove_regular_file(const std::filesystem::path& path);

// The bytes an unprivileged process may still write on the file system that holds `path`.
std::expected<std::uint64_t, std::string> free_disk_space(const std::filesystem::path& path);

// The text of a std::error_code from the file-system library, in the shared OS error form.
std::string error_code_text(const std::error_code& error);

}  // namespace pennowl::platform
