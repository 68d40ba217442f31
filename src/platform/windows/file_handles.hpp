#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/file_descriptor.hpp"

// What the Windows file operations share: opening by path, the entry of an open folder, and the
// system's facts about an open file.

namespace pennowl::platform {

// Every file is opened letting others read, write, rename and delete it, as POSIX files are:
// a file that is open here never keeps a rename or a removal from happening.
inline constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW on the long-path form of `path`; the error is the system's text.
std::expected<FileDescriptor, std::string> open_path(const std::filesystem::path& path,
                                                     DWORD access, DWORD disposition,
                                                     DWORD flags = FILE_ATTRIBUTE_NORMAL);

// open_path for a file that must not be a link: the link itself is opened, never followed, and
// refused with link_refused().
std::expected<FileDescriptor, std::string> open_refusing_links(const std::filesystem::path& path,
                                                               DWORD access, DWORD disposition);

// The path of the entry `name` of an open folder, or the system's error.
std::expected<std::filesystem::path, std::string> entry_path(NativeHandle folder,
                                                             const std::string& name);

// The system's facts about an open file.
std::expected<BY_HANDLE_FILE_INFORMATION, std::string> file_information(NativeHandle file);

bool is_folder(const BY_HANDLE_FILE_INFORMATION& info);
bool is_link(const BY_HANDLE_FILE_INFORMATION& info);
std::uint64_t file_size(const BY_HANDLE_FILE_INFORMATION& info);
std::uint64_t file_index(const BY_HANDLE_FILE_INFORMATION& info);

// A file time (100 ns steps since 1601) as nanoseconds since 1970.
std::int64_t unix_nanoseconds(const FILETIME& time);

// The error for a link where the operation refuses one.
std::unexpected<std::string> link_refused();

}  // namespace pennowl::platform
