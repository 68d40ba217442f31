#include "platform/pending_file.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/windows/file_handles.hpp"
#include "platform/windows/text.hpp"

// Windows has no unnamed files: a pending file always has a hidden temporary name beside its
// final one, and is published by a rename (MoveFileExW), which refuses to replace a file unless
// told to.

namespace pennowl::platform {

namespace {

// A reader that opened the old file without letting it be removed (a virus scanner, an editor)
// keeps a replacing rename from happening for a moment: it is tried again for a while.
constexpr int k_replace_attempts = 100;
constexpr auto k_replace_pause = std::chrono::milliseconds(20);

bool is_held_by_another(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

std::expected<bool, std::string> move_entry(NativeHandle folder, const std::string& from,
                                            const std::string& to, DWORD flags) {
  auto source = entry_path(folder, from);
  if (!source)
    return std::unexpected(source.error());
  auto target = entry_path(folder, to);
  if (!target)
    return std::unexpected(target.error());
  std::wstring source_text = extended_path(*source);
  std::wstring target_text = extended_path(*target);
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(source_text.c_str(), target_text.c_str(), flags))
      return true;
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
      if ((flags & MOVEFILE_REPLACE_EXISTING) == 0)
        return false;
    }
    if (!is_held_by_another(error) || attempt >= k_replace_attempts)
      return system_failure(error);
    std::this_thread::sleep_for(k_replace_pause);
  }
}

}  // namespace

std::string unique_temporary_name() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".pennowl-{}-{}-{:x}.tmp", ::GetCurrentProcessId(), counter++,
                     random() & 0xffffff);
}

std::expected<PendingFile, std::string> PendingFile::create(NativeHandle folder_fd, FileMode) {
  for (;;) {
    std::string name = unique_temporary_name();
    auto path = entry_path(folder_fd, name);
    if (!path)
      return std::unexpected(path.error());
    FileDescriptor file(::CreateFileW(extended_path(*path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      k_share_all, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
    if (file.valid())
      return PendingFile(folder_fd, std::move(file), std::move(name));
    DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return system_failure(error);
  }
}

PendingFile::PendingFile(NativeHandle folder_fd, FileDescriptor file, std::string temporary_name)
    : folder_fd_(folder_fd), file_(std::move(file)), temporary_name_(std::move(temporary_name)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_fd_(other.folder_fd_),
      file_(std::move(other.file_)),
      temporary_name_(std::move(other.temporary_name_)),
      published_(other.published_) {
  other.temporary_name_.clear();
  other.published_ = true;
}

PendingFile::~PendingFile() {
  file_.reset();
  if (!published_ && !temporary_name_.empty()) {
    if (auto path = entry_path(folder_fd_, temporary_name_))
      ::DeleteFileW(extended_path(*path).c_str());
  }
}

std::expected<void, std::string> PendingFile::link_temporary_name() {
  return {};  // the file has had its temporary name from the start
}

std::expected<bool, std::string> PendingFile::publish_as_new(const std::string& name) {
  // The bytes are made durable and the file closed before the rename, so that the rename never
  // meets our own open handle.
  if (file_.valid()) {
    if (!::FlushFileBuffers(file_.get()))
      return system_failure();
    if (file_.close_now() != 0)
      return system_failure();
  }
  auto moved = move_entry(folder_fd_, temporary_name_, name, MOVEFILE_WRITE_THROUGH);
  if (!moved || !*moved)
    return moved;
  published_ = true;
  temporary_name_.clear();
  return true;
}

std::expected<void, std::string> PendingFile::publish_over(const std::string& name) {
  if (file_.valid()) {
    if (!::FlushFileBuffers(file_.get()))
      return system_failure();
    if (file_.close_now() != 0)
      return system_failure();
  }
  auto moved = move_entry(folder_fd_, temporary_name_, name,
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!moved)
    return std::unexpected(moved.error());
  published_ = true;
  temporary_name_.clear();
  return {};
}

}  // namespace pennowl::platform
