#include "platform/appended_file.hpp"

#include <windows.h>

#include <string>

#include "platform/file_descriptor.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/windows/file_handles.hpp"
#include "platform/windows/text.hpp"

namespace pennowl::platform {

namespace {

// Whether the file's last byte is a line feed (an empty file counts as ending one).
std::expected<bool, std::string> ends_with_line_feed(NativeHandle file, std::uint64_t size) {
  if (size == 0)
    return true;
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(size - 1);
  where.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
  char last = '\0';
  DWORD got = 0;
  if (!::ReadFile(file, &last, 1, &got, &where))
    return system_failure();
  return got == 1 && last == '\n';
}

}  // namespace

std::expected<bool, std::string> create_new_file(const std::filesystem::path& path,
                                                 std::string_view bytes, FileMode) {
  FileDescriptor file(::CreateFileW(extended_path(path).c_str(), GENERIC_WRITE, k_share_all,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
      return false;
    return system_failure(error);
  }
  auto written = write_all(file.get(), bytes);
  if (written && !::FlushFileBuffers(file.get()))
    written = system_failure();
  if (!written) {
    file.reset();
    ::DeleteFileW(extended_path(path).c_str());
    return std::unexpected(std::move(written.error()));
  }
  if (file.close_now() != 0)
    return system_failure();
  return true;
}

std::expected<void, std::string> append_line_synced(const std::filesystem::path& path,
                                                    std::string_view line) {
  // With FILE_APPEND_DATA and no other write right, every write goes to the end of the file.
  auto file = open_refusing_links(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_EXISTING);
  if (!file)
    return std::unexpected(file.error());
  auto status = regular_file_status(file->get());
  if (!status)
    return std::unexpected(std::move(status.error()));
  auto whole = ends_with_line_feed(file->get(), status->size);
  if (!whole)
    return std::unexpected(std::move(whole.error()));
  std::string bytes;
  if (!*whole) {
    bytes.reserve(line.size() + 1);
    bytes.push_back('\n');
  }
  bytes.append(line);
  if (auto written = write_all(file->get(), bytes); !written)
    return written;
  if (!::FlushFileBuffers(file->get()))
    return system_failure();
  return {};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  auto file = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (!file)
    return std::nullopt;
  auto info = file_information(file->get());
  if (!info || is_link(*info) || is_folder(*info))
    return std::nullopt;
  return FileStamp{file_size(*info), unix_nanoseconds(info->ftLastWriteTime), file_index(*info)};
}

// The user's profile folders, where the data lives, are closed to other accounts already, and
// what is made in them inherits that: there are no permission bits to take away.
std::expected<void, std::string> restrict_permissions(const std::filesystem::path&, FileMode) {
  return {};
}

}  // namespace pennowl::platform
