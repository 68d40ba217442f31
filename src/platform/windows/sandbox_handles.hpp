#pragma once

#include <windows.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

// Handles of files and folders for the Windows home of the sandbox: opening one with or
// without following links, what it is, and its final path.

namespace pennowl::platform::windows {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
      CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

enum class Links { follow, refuse };

// Opens an existing file or folder for `access` (0 opens it only to ask about it). Others may
// read and write it meanwhile but not rename or delete it: while the handle is open, the name
// keeps leading to it. With Links::refuse a link is opened itself rather than followed. Fails
// with the system's error code, which callers read (a missing file is often no failure).
std::expected<OwnedHandle, DWORD> open_existing(const std::wstring& path, DWORD access,
                                                Links links);

// Whether an open file or folder is a link (a junction or a symbolic link: a reparse point
// that stands for another name; cloud files and other reparse points are not links) or a
// folder.
struct HandleFacts {
  bool is_link = false;
  bool is_folder = false;
  bool is_disk_file = false;
  std::uint64_t size = 0;
};
std::expected<HandleFacts, std::string> facts_of(HANDLE handle);

// The path of an open file or folder once every link is resolved, in the extended-length form
// (\\?\C:\..., \\?\UNC\server\share\...).
std::expected<std::wstring, std::string> final_path_of(HANDLE handle);

// Whether a failed open means that nothing is there.
bool is_missing_error(DWORD code);

}  // namespace pennowl::platform::windows
