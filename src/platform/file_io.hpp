#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/file_descriptor.hpp"
#include "platform/system_types.hpp"

// Opening, reading, moving about in and removing files by path or inside an open folder: the
// plain file work of the parts that keep files of their own (the model library, the host's
// files). Errors are the system's text in the shared OS error form.

namespace pennowl::platform {

// Opens a folder for work inside it (the folder arguments of files.hpp, pending_file.hpp,
// file_lock.hpp), following links.
std::expected<FileDescriptor, std::string> open_folder(const std::filesystem::path& folder);

// How a file is opened for reading: whether a link in its place is followed, and whether the
// open may wait (a FIFO waits for a writer unless told not to).
enum class AtLink { follow, refuse };
enum class OpenWait { may_wait, never };
std::expected<FileDescriptor, std::string> open_for_reading(const std::filesystem::path& file,
                                                            AtLink at_link = AtLink::follow,
                                                            OpenWait wait = OpenWait::may_wait);

// Opens (creating with `new_file_mode` when missing) a file that every write appends to.
std::expected<FileDescriptor, std::string> open_for_appending(const std::filesystem::path& file,
                                                              FileMode new_file_mode);

// Reads once into `buffer`, going on after an interrupted read: the bytes read, 0 at the end.
std::expected<std::size_t, std::string> read_some(NativeHandle file, std::span<char> buffer);

// Reads once at `offset` without moving the file position: the bytes read, 0 at the end.
std::expected<std::size_t, std::string> read_at(NativeHandle file, std::span<char> buffer,
                                                std::uint64_t offset);

// Moves the file position, from which the next read or write goes on.
std::expected<void, std::string> seek_to(NativeHandle file, std::uint64_t offset);

// Cuts a file to no bytes and moves its position to the start.
std::expected<void, std::string> empty_file(NativeHandle file);

// Makes the bytes written so far durable.
std::expected<void, std::string> sync_file(NativeHandle file);

// Starts writing a stretch of the file back to the disk without waiting for it (best effort),
// so that a later sync has little left to do.
void start_write_back(NativeHandle file, std::uint64_t offset, std::uint64_t length);

// The size of an open file of any kind; nothing when it cannot be read.
std::optional<std::uint64_t> open_file_size(NativeHandle file);

// Why a copy inside the system did not happen.
struct SystemCopyFailure {
  std::string text;
  // The system cannot copy between these two files itself: the bytes must pass through here.
  bool unsupported = false;
  // The write side failed for lack of room or a failing disk (full, over quota, too large).
  bool write_failure = false;
};

// Moves up to `length` bytes from the position of `source` to that of `destination` inside the
// system, without passing them through this process: the bytes moved, 0 at the end.
std::expected<std::size_t, SystemCopyFailure> copy_in_system(NativeHandle source,
                                                             NativeHandle destination,
                                                             std::size_t length);

// Removes the entry `name` of an open folder (not a folder): true when it was removed, false
// when there was none.
std::expected<bool, std::string> remove_entry_at(NativeHandle folder, const std::string& name);

// Whether the folder has an entry `name` (a link counts, whatever it points to).
bool has_entry_at(NativeHandle folder, const std::string& name);

// Removes the entry at `path` (not a folder): true when it was removed, false when there was
// none.
std::expected<bool, std::string> remove_file(const std::filesystem::path& path);

// Gives a file the permission bits `mode` (on Windows nothing changes: the file keeps the
// access of its folder).
std::expected<void, std::string> set_permissions(const std::filesystem::path& path, FileMode mode);

// What identifies a file's content at one moment: where it is and its size and time of change.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since 1970
};

// The identity of what `path` names, following links; nothing when it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace pennowl::platform
