#pragma once

#include <utility>

#include "platform/system_types.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace pennowl::platform {

#ifdef _WIN32
// Closes a HANDLE (CloseHandle); 0 on success, as close() gives.
int close_native_handle(NativeHandle handle);
#endif

// Owns one open file descriptor (a HANDLE on Windows) and closes it when it goes out of scope.
// An empty one holds -1 (a null handle on Windows; INVALID_HANDLE_VALUE given to it is taken
// as empty too).
class FileDescriptor {
 public:
#ifdef _WIN32
  static constexpr NativeHandle k_empty = nullptr;
#else
  static constexpr NativeHandle k_empty = -1;
#endif
  explicit FileDescriptor(NativeHandle fd = k_empty) : fd_(normal(fd)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~FileDescriptor() {
    reset();
  }

  NativeHandle get() const {
    return fd_;
  }
#ifdef _WIN32
  bool valid() const {
    return fd_ != k_empty;
  }
#else
  bool valid() const {
    return fd_ >= 0;
  }
#endif
  NativeHandle release() {
    return std::exchange(fd_, k_empty);
  }
  void reset(NativeHandle fd = k_empty) {
    if (valid())
      close_handle(fd_);
    fd_ = normal(fd);
  }
  // Closes now so that a failing close (a late write error) can be reported.
  int close_now() {
    return close_handle(std::exchange(fd_, k_empty));
  }

 private:
#ifdef _WIN32
  static int close_handle(NativeHandle fd) {
    return close_native_handle(fd);
  }
  static NativeHandle normal(NativeHandle fd) {
    return fd == reinterpret_cast<NativeHandle>(-1) ? k_empty : fd;
  }
#else
  static int close_handle(NativeHandle fd) {
    return ::close(fd);
  }
  static NativeHandle normal(NativeHandle fd) {
    return fd;
  }
#endif

  NativeHandle fd_;
};

// The same under the name the portable operations use.
using OwnedHandle = FileDescriptor;

}  // namespace pennowl::platform
