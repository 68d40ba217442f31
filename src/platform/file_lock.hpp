#pragma once

#include <expected>
#include <filesystem>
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

}  // namespace pennowl::platform
