#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_descriptor.hpp"

namespace pennowl::platform {

// An exclusive lock held across processes (flock on a lock file) for as long as the object
// lives. Threads of one process exclude each other too, since each lock opens the file anew.
class FileLock {
 public:
  // Creates the lock file when missing (not its folder) and waits for the lock.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& lock_file);

 private:
  explicit FileLock(FileDescriptor file) : file_(std::move(file)) {}
  FileDescriptor file_;  // closing it releases the lock
};

// Opens the regular file `name` inside an open folder for reading and writing, creating it
// (with `mode`) when missing, and takes an exclusive lock on it (flock) without waiting: nothing
// when another holder, in this process or another, has it. The lock is held while the returned
// descriptor is open. A link in place of the file is refused. The name is looked at again once
// the lock is taken, so a file that was removed or replaced meanwhile is never the one held.
std::expected<std::optional<FileDescriptor>, std::string> open_locked_file(NativeHandle folder_fd,
                                                                           const std::string& name,
                                                                           FileMode mode);

}  // namespace pennowl::platform
