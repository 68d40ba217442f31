#pragma once

#include <expected>
#include <string>

#include "platform/file_descriptor.hpp"

namespace pennowl::platform {

// A new file being written inside a folder, which no one sees until it is published under its
// name. Where the file system allows it the file has no name at all until then, so a process
// killed while writing leaves nothing behind; elsewhere it has a hidden temporary name that no
// other writer can hold, removed again if the file is never published.
class PendingFile {
 public:
  // Creates the file inside the open folder `folder_fd` (which must outlive this object) with
  // the permission bits `mode` (the umask applies).
  static std::expected<PendingFile, std::string> create(NativeHandle folder_fd, FileMode mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  NativeHandle descriptor() const { return file_.get(); }

  // Makes the written bytes durable and gives the file the name `name`, but only when nothing
  // has that name: false when the name is taken (nothing changes then, and another name may be
  // tried). The folder is synced afterwards.
  std::expected<bool, std::string> publish_as_new(const std::string& name);

  // Makes the written bytes durable and puts the file in place of `name` in one step, replacing
  // whatever file has that name. The folder is synced afterwards.
  std::expected<void, std::string> publish_over(const std::string& name);

 private:
  PendingFile(NativeHandle folder_fd, FileDescriptor file, std::string temporary_name);
  // Gives an unnamed file a hidden temporary name (for a rename over an existing file).
  std::expected<void, std::string> link_temporary_name();

  NativeHandle folder_fd_;
  FileDescriptor file_;
  std::string temporary_name_;  // empty while the file has no name
  bool published_ = false;
};

// A hidden name for a temporary file that no other process or thread will choose: it holds the
// process id, a counter and random bits.
std::string unique_temporary_name();

}  // namespace pennowl::platform
