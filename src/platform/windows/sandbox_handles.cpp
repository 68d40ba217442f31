/*
 * Implements the sandbox's handle helpers: opening an existing entry with CreateFileW, reading its
 * link, folder and size facts from the handle, and resolving its final path.
 */
#include "platform/windows/sandbox_handles.hpp"

#include "platform/os_error.hpp"

namespace pennowl::platform::windows {

std::expected<OwnedHandle, DWORD> open_existing(const std::wstring& path, DWORD access,
                                                Links links) {
  // Backup semantics let a folder be opened like a file.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (links == Links::refuse)
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(GetLastError());
  return OwnedHandle(handle);
}

std::expected<HandleFacts, std::string> facts_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag)))
    return platform::system_failure();
  HandleFacts facts;
  // A reparse point counts as a link only when its tag is a name surrogate.
  facts.is_link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                  IsReparseTagNameSurrogate(tag.ReparseTag);
  facts.is_folder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.is_disk_file = !facts.is_folder && GetFileType(handle) == FILE_TYPE_DISK;
  if (facts.is_disk_file) {
    LARGE_INTEGER size{};
    // If the size cannot be read, size stays 0.
    if (GetFileSizeEx(handle, &size))
      facts.size = static_cast<std::uint64_t>(size.QuadPart);
  }
  return facts;
}

std::expected<std::wstring, std::string> final_path_of(HANDLE handle) {
  constexpr DWORD k_flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  constexpr std::size_t k_longest_path = 32768;
  // Starting at MAX_PATH, a 300-character path first returns 301, the size with its NUL; the
  // buffer grows to 301, the second call returns 300, which fits, and the string is trimmed to
  // 300.
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD length =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), k_flags);
    if (length == 0) {
      // Windows gives the size needed; Wine fails with ERROR_MORE_DATA instead.
      if (GetLastError() != ERROR_MORE_DATA || path.size() > k_longest_path)
        return platform::system_failure();
      // On ERROR_MORE_DATA the buffer doubles until it passes 32768 characters, after which the
      // failure is returned.
      path.resize(path.size() * 2);
      continue;
    }
    // Too small a buffer gives the size needed with its NUL; a fitting one the length without.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

bool is_missing_error(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

}  // namespace pennowl::platform::windows
