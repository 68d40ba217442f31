#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "runtime/runner/runner.hpp"

// The model host's files and command line: its socket in a private folder, its size-capped log.

namespace pennowl::runtime {

// The host's arguments for one attempt (without the program name): the model, the socket, two
// requests at once with the runner's context each, text that only moved shifted into place
// rather than read again, batches small enough for a stop to free it soon, its own web page
// off, no downloads, and a log that names the device the model loads on. With a slot folder
// the host saves and restores its slots' readings there.
std::vector<std::string> host_arguments(const std::string& model_path,
                                        const std::filesystem::path& socket, LayerSetting layers,
                                        const std::filesystem::path& slot_folder = {});

// Makes the private socket folder and gives the socket path of this process in it. Sockets left
// behind by processes that no longer run (a killed app) are removed on the way.
std::expected<std::filesystem::path, std::string> prepare_host_socket(
    const std::filesystem::path& folder);

// Watches the host's output for its word that it cannot shift what it has read (the model or its
// cache does not allow it), in which case it reads every change of the prompt again from there.
class ShiftSupportWatch {
 public:
  // True once the output so far said so, however the bytes were cut.
  bool feed(std::string_view bytes);

 private:
  std::string carried_;
  bool unsupported_ = false;
};

// Appends to a log file that never grows past its limit: a full file becomes "{name}.1" (the
// previous one is dropped) and a new one is started. Failures to write are ignored: the log
// must never stop the host.
class HostLog {
 public:
  HostLog(std::filesystem::path file, std::uint64_t limit_bytes)
      : file_(std::move(file)), limit_(limit_bytes) {}
  void write(std::string_view bytes);

 private:
  void open();

  std::filesystem::path file_;
  std::uint64_t limit_;
  platform::FileDescriptor fd_;
  std::uint64_t size_ = 0;
};

}  // namespace pennowl::runtime
