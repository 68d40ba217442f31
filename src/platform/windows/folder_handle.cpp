#include "platform/folder_handle.hpp"

#include <windows.h>

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_forms.hpp"
#include "platform/paths.hpp"
#include "platform/windows/sandbox_handles.hpp"
#include "platform/windows/text.hpp"

namespace pennowl::platform {

namespace {

using windows::Links;
using windows::OwnedHandle;

// A name handed to the calls below must be one component: a separator would walk further, and
// the characters Windows keeps out of names would mean something else.
bool is_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::wstring joined(const std::wstring& folder, std::string_view name) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\')
    path += L'\\';
  return path + wide_text(name);
}

// ERROR_STOPPED_ON_SYMLINK, which MinGW's headers lack.
constexpr DWORD k_stopped_on_link = 681;

// What a link in place of a folder or file gives: the open stopped at it.
std::unexpected<std::string> link_refused() {
  return system_failure(k_stopped_on_link);
}

// Opens an existing folder, a link itself rather than what it leads to with Links::refuse.
std::expected<OwnedHandle, std::string> open_folder(const std::wstring& path, Links links) {
  auto handle = windows::open_existing(path, 0, links);
  if (!handle)
    return system_failure(handle.error());
  auto facts = windows::facts_of(handle->get());
  if (!facts)
    return std::unexpected(std::move(facts.error()));
  if (facts->is_link)
    return link_refused();
  if (!facts->is_folder)
    return system_failure(ERROR_DIRECTORY);
  return std::move(*handle);
}

// A path in one form for comparing: without the extended-length prefix, \\?\UNC\ as \\.
std::string comparable_form(std::wstring_view path) {
  std::string text(display_form(lossy_utf8_text(path), PathStyle::windows));
  if (text.size() >= 4 && same_name_ignoring_case(text.substr(0, 4), "UNC\\"))
    text.replace(0, 4, "\\\\");
  return text;
}

// Whether the open folder is where its path says: a folder swapped for a link, or reached
// through something that redirects without being a reparse point of its own (Wine shows a Unix
// symbolic link so), has another final path.
std::expected<void, std::string> check_final_path(HANDLE folder, const std::wstring& expected) {
  auto final_path = windows::final_path_of(folder);
  if (!final_path)
    return std::unexpected(std::move(final_path.error()));
  if (!same_name_ignoring_case(comparable_form(*final_path), comparable_form(expected)))
    return link_refused();
  return {};
}

// Opens the regular file `path` for reading without following a link, with what it is.
struct OpenedFile {
  OwnedHandle handle;
  windows::HandleFacts facts;
};
std::expected<OpenedFile, std::string> open_file_for_reading(const std::wstring& path) {
  // Without backup semantics a folder cannot be opened as a file: reading one fails as it
  // fails everywhere on Windows.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return system_failure();
  OwnedHandle owned(handle);
  auto facts = windows::facts_of(handle);
  if (!facts)
    return std::unexpected(std::move(facts.error()));
  if (facts->is_link)
    return link_refused();
  if (facts->is_folder)
    return system_failure(ERROR_ACCESS_DENIED);
  if (!facts->is_disk_file)
    return std::unexpected(std::string("not a regular file"));
  return OpenedFile{std::move(owned), *facts};
}

// Reads an open file to its end, handing each piece to `take`.
std::expected<void, std::string> read_pieces_of(
    HANDLE file, const std::function<std::expected<void, std::string>(std::string_view)>& take) {
  std::string buffer(64 * 1024, '\0');
  while (true) {
    DWORD read = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
      return system_failure();
    if (read == 0)
      return {};
    if (auto taken = take(std::string_view(buffer.data(), read)); !taken)
      return taken;
  }
}

std::expected<void, std::string> write_all_to(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(file, bytes.data(), piece, &written, nullptr))
      return system_failure();
    bytes.remove_prefix(written);
  }
  return {};
}

// A new file beside the final one, under a name no other writer uses, removed again unless it
// was published.
class TemporaryCopy {
 public:
  static std::expected<TemporaryCopy, std::string> create(const std::wstring& folder) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring path =
          joined(folder, fmt::format(".pennowl-copy-{}-{}.tmp", GetCurrentProcessId(), counter++));
      HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE)
        return TemporaryCopy(std::move(path), OwnedHandle(handle));
      if (GetLastError() != ERROR_FILE_EXISTS)
        return system_failure();
    }
    return system_failure(ERROR_FILE_EXISTS);
  }

  TemporaryCopy(TemporaryCopy&& other) noexcept
      : path_(std::move(other.path_)), handle_(std::move(other.handle_)) {
    other.path_.clear();
  }
  TemporaryCopy& operator=(TemporaryCopy&&) = delete;
  ~TemporaryCopy() {
    handle_.reset();
    if (!path_.empty())
      DeleteFileW(path_.c_str());
  }

  HANDLE handle() const { return handle_.get(); }

  // Closes the written copy, durable, and gives it the name `path` unless that name is taken:
  // false then, and the copy stays for another name.
  std::expected<bool, std::string> publish_as_new(const std::wstring& path) {
    if (handle_) {
      if (!FlushFileBuffers(handle_.get()))
        return system_failure();
      handle_.reset();
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing file of that name is never replaced.
    if (!MoveFileExW(path_.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
      DWORD code = GetLastError();
      if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return false;
      return system_failure(code);
    }
    path_.clear();
    return true;
  }

 private:
  TemporaryCopy(std::wstring path, OwnedHandle handle)
      : path_(std::move(path)), handle_(std::move(handle)) {}

  std::wstring path_;
  OwnedHandle handle_;
};

}  // namespace

// The folder's final path and the open handles that keep it, and for a folder opened without
// links every folder on the way to it, where it is.
struct FolderHandle::Native {
  std::wstring path;
  std::vector<OwnedHandle> held;
};

FolderHandle::FolderHandle(std::unique_ptr<Native> native) : native_(std::move(native)) {}
FolderHandle::FolderHandle(FolderHandle&&) noexcept = default;
FolderHandle& FolderHandle::operator=(FolderHandle&&) noexcept = default;
FolderHandle::~FolderHandle() = default;

std::expected<FolderHandle, std::string> FolderHandle::open(const std::filesystem::path& path) {
  auto handle = open_folder(path.native(), Links::follow);
  if (!handle)
    return std::unexpected(std::move(handle.error()));
  // Later names are joined to the folder's final path: the one it has while it is held open.
  auto final_path = windows::final_path_of(handle->get());
  if (!final_path)
    return std::unexpected(std::move(final_path.error()));
  auto native = std::make_unique<Native>();
  native->path = std::move(*final_path);
  native->held.push_back(std::move(*handle));
  return FolderHandle(std::move(native));
}

std::expected<FolderHandle, std::string> FolderHandle::open_without_links(
    const std::filesystem::path& absolute_path) {
  std::string text = path_bytes(absolute_path);
  std::size_t root = root_length(text, PathStyle::windows);
  if (root == 0)
    return system_failure(ERROR_BAD_PATHNAME);
  auto native = std::make_unique<Native>();
  native->path = wide_text(text.substr(0, root));
  auto root_handle = open_folder(native->path, Links::follow);
  if (!root_handle)
    return std::unexpected(std::move(root_handle.error()));
  native->held.push_back(std::move(*root_handle));
  std::string_view rest = std::string_view(text).substr(root);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_path_separator(rest[end], PathStyle::windows)) ++end;
    std::string_view name = rest.substr(0, end);
    rest = end == rest.size() ? std::string_view() : rest.substr(end + 1);
    if (name.empty() || name == ".")
      continue;
    // A canonical path holds no "..": one here would leave the folders checked so far.
    if (!is_single_component(name))
      return system_failure(ERROR_BAD_PATHNAME);
    native->path = joined(native->path, name);
    auto next = open_folder(native->path, Links::refuse);
    if (!next)
      return std::unexpected(std::move(next.error()));
    if (auto checked = check_final_path(next->get(), native->path); !checked)
      return std::unexpected(std::move(checked.error()));
    native->held.push_back(std::move(*next));
  }
  return FolderHandle(std::move(native));
}

std::expected<FolderHandle, std::string> FolderHandle::create_folder(std::string_view name) const {
  if (!is_single_component(name))
    return system_failure(ERROR_INVALID_NAME);
  std::wstring path = joined(native_->path, name);
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return system_failure();
  auto handle = open_folder(path, Links::refuse);
  if (!handle)
    return std::unexpected(std::move(handle.error()));
  if (auto checked = check_final_path(handle->get(), path); !checked)
    return std::unexpected(std::move(checked.error()));
  auto native = std::make_unique<Native>();
  native->path = std::move(path);
  native->held.push_back(std::move(*handle));
  return FolderHandle(std::move(native));
}

std::expected<std::vector<FolderEntry>, std::string> list_folder(const FolderHandle& folder,
                                                                 EntrySizes) {
  const std::wstring& path = folder.native().path;
  WIN32_FIND_DATAW data{};
  HANDLE search = FindFirstFileExW(joined(path, "*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND)
      return std::vector<FolderEntry>();
    return system_failure();
  }
  std::vector<FolderEntry> entries;
  do {
    std::wstring_view wide_name(data.cFileName);
    if (wide_name == L"." || wide_name == L"..")
      continue;
    FolderEntry entry{lossy_utf8_text(wide_name), EntryKind::other, 0};
    bool is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                   IsReparseTagNameSurrogate(data.dwReserved0);
    if (is_link) {
      // What the link leads to decides, as on POSIX; a dangling one is "other".
      auto target =
          windows::open_existing(path + L"\\" + std::wstring(wide_name), 0, Links::follow);
      if (target) {
        if (auto facts = windows::facts_of(target->get())) {
          if (facts->is_folder)
            entry.kind = EntryKind::folder;
          else if (facts->is_disk_file)
            entry = FolderEntry{std::move(entry.name), EntryKind::regular_file, facts->size};
        }
      }
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entry.kind = EntryKind::folder;
    } else {
      // The listing carries the size; reading it costs nothing more.
      entry.kind = EntryKind::regular_file;
      entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    entries.push_back(std::move(entry));
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return entries;
}

std::expected<std::optional<EntryStatus>, std::string> entry_status(const FolderHandle& folder,
                                                                    std::string_view name) {
  if (!is_single_component(name))
    return system_failure(ERROR_INVALID_NAME);
  auto handle = windows::open_existing(joined(folder.native().path, name), 0, Links::refuse);
  if (!handle) {
    if (windows::is_missing_error(handle.error()))
      return std::optional<EntryStatus>();
    return system_failure(handle.error());
  }
  auto facts = windows::facts_of(handle->get());
  if (!facts)
    return std::unexpected(std::move(facts.error()));
  return EntryStatus{facts->is_link, !facts->is_link && facts->is_disk_file,
                     !facts->is_link && facts->is_folder};
}

std::expected<std::string, std::string> read_regular_file_at(const FolderHandle& folder,
                                                             std::string_view name) {
  if (!is_single_component(name))
    return system_failure(ERROR_INVALID_NAME);
  auto file = open_file_for_reading(joined(folder.native().path, name));
  if (!file)
    return std::unexpected(std::move(file.error()));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file->facts.size));
  auto read = read_pieces_of(file->handle.get(), [&](std::string_view piece) {
    bytes.append(piece);
    return std::expected<void, std::string>();
  });
  if (!read)
    return std::unexpected(std::move(read.error()));
  return bytes;
}

std::expected<void, std::string> replace_file_contents_at(const FolderHandle& folder,
                                                          std::string_view name,
                                                          std::string_view bytes) {
  auto status = entry_status(folder, name);
  if (!status)
    return std::unexpected(std::move(status.error()));
  if (*status) {
    if ((*status)->is_link)
      return link_refused();
    if ((*status)->is_folder)
      return system_failure(ERROR_ACCESS_DENIED);
    if (!(*status)->is_regular_file)
      return std::unexpected(std::string("not a regular file"));
  }
  // The folder is held open, so the name still leads into it; the whole-file write puts a new
  // file in place, which replaces a link that appeared meanwhile instead of writing through it.
  return replace_file_contents(std::filesystem::path(joined(folder.native().path, name)), bytes);
}

std::expected<std::string, std::string> copy_file_to_new_name(
    const FolderHandle& source, std::string_view name, const FolderHandle& target,
    const std::function<std::string(int attempt)>& target_name) {
  if (!is_single_component(name))
    return system_failure(ERROR_INVALID_NAME);
  auto input = open_file_for_reading(joined(source.native().path, name));
  if (!input)
    return std::unexpected(std::move(input.error()));
  // The copy gets its name only once it is complete, so a copy under that name is never short.
  auto copy = TemporaryCopy::create(target.native().path);
  if (!copy)
    return std::unexpected(std::move(copy.error()));
  auto copied = read_pieces_of(input->handle.get(), [&](std::string_view piece) {
    return write_all_to(copy->handle(), piece);
  });
  if (!copied)
    return std::unexpected(std::move(copied.error()));
  constexpr int k_attempts = 1000;
  for (int attempt = 1; attempt <= k_attempts; ++attempt) {
    std::string copy_name = target_name(attempt);
    if (!is_single_component(copy_name))
      return system_failure(ERROR_INVALID_NAME);
    auto published = copy->publish_as_new(joined(target.native().path, copy_name));
    if (!published)
      return std::unexpected(std::move(published.error()));
    if (*published)
      return copy_name;
  }
  return system_failure(ERROR_FILE_EXISTS);
}

}  // namespace pennowl::platform
