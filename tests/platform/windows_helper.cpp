// A child for the Windows platform tests, started by them through ChildProcess:
//   arguments ARG...         prints each argument it got, as hexadecimal UTF-8, one a line
//   lock FILE MILLISECONDS   takes the lock on FILE, prints "locked", holds it that long
//   read FILE COUNT          reads FILE COUNT times and prints "whole N" when every read found
//                            one complete content (a run of one letter), else "torn: ..."
//   flood BYTES              writes BYTES bytes to standard output and to standard error,
//                            taking turns a piece at a time
//   environment NAME...      prints "NAME=value" or "NAME unset" for each name
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace {

std::string utf8(const wchar_t* text) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1)
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

int print_arguments(int argc, wchar_t** argv) {
  for (int i = 2; i < argc; ++i) {
    std::string hex;
    for (unsigned char c : utf8(argv[i])) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", c);
      hex += digits;
    }
    std::printf("%s\n", hex.c_str());
  }
  return 0;
}

int hold_lock(const std::filesystem::path& file, int milliseconds) {
  auto lock = pennowl::platform::FileLock::acquire(file);
  if (!lock) {
    std::printf("failed: %s\n", lock.error().c_str());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}

bool is_whole(const std::string& content) {
  return !content.empty() && content.find_first_not_of(content[0]) == std::string::npos;
}

int read_repeatedly(const std::filesystem::path& file, int count) {
  int whole = 0;
  for (int i = 0; i < count; ++i) {
    auto content = pennowl::platform::read_regular_file(file);
    if (!content) {
      std::printf("torn: %s\n", content.error().c_str());
      return 1;
    }
    if (!is_whole(*content)) {
      std::printf("torn: %zu bytes\n", content->size());
      return 1;
    }
    ++whole;
  }
  std::printf("whole %d\n", whole);
  return 0;
}

int flood(long long bytes) {
  std::string piece(4096, 'o');
  std::string error_piece(4096, 'e');
  for (long long written = 0; written < bytes; written += static_cast<long long>(piece.size())) {
    std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fwrite(error_piece.data(), 1, error_piece.size(), stderr);
  }
  return 0;
}

int print_environment(int argc, wchar_t** argv) {
  for (int i = 2; i < argc; ++i) {
    const wchar_t* value = _wgetenv(argv[i]);
    if (value == nullptr)
      std::printf("%s unset\n", utf8(argv[i]).c_str());
    else
      std::printf("%s=%s\n", utf8(argv[i]).c_str(), utf8(value).c_str());
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string mode = argc > 1 ? utf8(argv[1]) : "";
  if (mode == "arguments")
    return print_arguments(argc, argv);
  if (mode == "lock" && argc == 4)
    return hold_lock(argv[2], _wtoi(argv[3]));
  if (mode == "read" && argc == 4)
    return read_repeatedly(argv[2], _wtoi(argv[3]));
  if (mode == "flood" && argc == 3)
    return flood(_wtoi64(argv[2]));
  if (mode == "environment")
    return print_environment(argc, argv);
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
