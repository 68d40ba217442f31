#include "platform/paths.hpp"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/path_forms.hpp"
#include "platform/windows/sandbox_handles.hpp"
#include "platform/windows/text.hpp"

namespace pennowl::platform {

namespace {

using windows::Links;

constexpr std::wstring_view k_nt_prefix = L"\\??\\";

// The name a junction or symbolic link stands for, read from its reparse data: the substitute
// name (\??\C:\x for an absolute target), with whether it is relative to the link's folder.
struct StoredTarget {
  std::wstring name;
  bool relative = false;
};

std::expected<StoredTarget, std::string> read_stored_target(HANDLE link) {
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &size, nullptr)) {
    return system_failure();
  }
  // The reparse data: tag, data length and a reserved field, then for both kinds the offsets
  // and lengths (in bytes) of the substitute and print names; symbolic links add a flags field
  // before the names.
  auto read_u16 = [&](std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, buffer.data() + at, sizeof(value));
    return value;
  };
  std::uint32_t tag = 0;
  std::memcpy(&tag, buffer.data(), sizeof(tag));
  std::size_t names_at = 0;
  bool relative = false;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    std::uint32_t flags = 0;
    std::memcpy(&flags, buffer.data() + 16, sizeof(flags));
    relative = (flags & 1) != 0;  // SYMLINK_FLAG_RELATIVE
    names_at = 20;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names_at = 16;
  } else {
    return system_failure(ERROR_CANT_ACCESS_FILE);
  }
  std::size_t offset = names_at + read_u16(8);
  std::size_t length = read_u16(10);
  if (offset + length > size || length % sizeof(wchar_t) != 0)
    return system_failure(ERROR_INVALID_REPARSE_DATA);
  std::wstring name(length / sizeof(wchar_t), L'\0');
  std::memcpy(name.data(), buffer.data() + offset, length);
  return StoredTarget{std::move(name), relative};
}

// The path as the Windows calls take it: a long one (past the old limit of MAX_PATH) in the
// extended-length form, which has none; a short one as written, so that the system's own
// rules for names (trailing dots and spaces dropped) apply as they do everywhere else.
std::wstring system_path(std::string_view path) {
  constexpr std::size_t k_short_path = 240;
  if (path.size() < k_short_path)
    return wide_text(path);
  return wide_text(extended_length_form(path));
}

}  // namespace

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(wide_text(text));
}

std::expected<std::string, std::string> canonical_path(std::string_view path) {
  auto handle = windows::open_existing(system_path(path), 0, Links::follow);
  if (!handle)
    return system_failure(handle.error());
  auto final_path = windows::final_path_of(handle->get());
  if (!final_path)
    return std::unexpected(std::move(final_path.error()));
  return lossy_utf8_text(*final_path);
}

PathKind path_kind(std::string_view path) {
  auto handle = windows::open_existing(system_path(path), 0, Links::follow);
  if (!handle)
    return PathKind::missing;
  auto facts = windows::facts_of(handle->get());
  if (!facts)
    return PathKind::missing;
  if (facts->is_folder)
    return PathKind::folder;
  return facts->is_disk_file ? PathKind::regular_file : PathKind::other;
}

std::expected<std::optional<std::string>, std::string> link_target(std::string_view path) {
  auto handle = windows::open_existing(system_path(path), FILE_READ_ATTRIBUTES, Links::refuse);
  if (!handle)
    return std::optional<std::string>();
  auto facts = windows::facts_of(handle->get());
  if (!facts || !facts->is_link)
    return std::optional<std::string>();
  auto stored = read_stored_target(handle->get());
  if (!stored)
    return std::unexpected(std::move(stored.error()));
  std::wstring name = std::move(stored->name);
  // The system's own form of an absolute target, \??\C:\x, is \\?\C:\x to the Win32 calls.
  if (name.starts_with(k_nt_prefix))
    name.replace(0, k_nt_prefix.size(), L"\\\\?\\");
  std::string target = lossy_utf8_text(name);
  if (stored->relative || !is_absolute_path(target, PathStyle::windows)) {
    std::optional<PathParts> parts = split_last_component(path, PathStyle::windows);
    if (!parts)
      return system_failure(ERROR_INVALID_REPARSE_DATA);
    return std::optional<std::string>(join_relative(parts->parent, target, PathStyle::windows));
  }
  return std::optional<std::string>(system_form(target, PathStyle::windows));
}

std::expected<void, std::string> check_replaceable_file(std::string_view path) {
  auto handle = windows::open_existing(system_path(path), 0, Links::follow);
  if (!handle)
    return {};  // nothing there, or the write itself says why it cannot reach it
  auto facts = windows::facts_of(handle->get());
  if (!facts)
    return std::unexpected(std::move(facts.error()));
  // What writing to a folder gives on Windows.
  if (facts->is_folder)
    return system_failure(ERROR_ACCESS_DENIED);
  if (!facts->is_disk_file)
    return std::unexpected(std::string("not a regular file"));
  return {};
}

}  // namespace pennowl::platform
