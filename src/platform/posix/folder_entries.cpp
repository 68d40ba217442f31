/*
 * sync_folder makes a folder's entry changes durable and ignores failure. rename_without_replacing
 * moves a name within one folder and answers false when the new name already exists.
 */
#include "platform/folder_entries.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.hpp"
#include "platform/os_error.hpp"

namespace pennowl::platform {

void sync_folder(int folder_fd) {
  // The folder is reopened as readable because an O_PATH descriptor cannot be synced.
  FileDescriptor folder(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid())
    ::fsync(folder.get());
}

std::expected<bool, std::string> rename_without_replacing(int folder_fd, const std::string& from,
                                                          const std::string& to) {
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST)
    return false;
  // EINVAL or ENOSYS means the file system lacks RENAME_NOREPLACE; any other error fails.
  if (errno != EINVAL && errno != ENOSYS)
    return os_failure();
  // The file system cannot refuse a replacement itself; a hard link can.
  if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0)
    return errno == EEXIST ? std::expected<bool, std::string>(false) : os_failure();
  ::unlinkat(folder_fd, from.c_str(), 0);
  return true;
}

}  // namespace pennowl::platform
