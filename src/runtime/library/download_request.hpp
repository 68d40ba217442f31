#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.hpp"

// What a model download is asked for and what it needs from the system, shared by the download
// (download.hpp) and its partial file (partial_model.hpp).

namespace pennowl::runtime {

// The first bytes of a GGUF file: "GGUF", then the format version, 32 bits little-endian.
inline constexpr size_t k_gguf_header_bytes = 8;

// True when the bytes begin with the GGUF magic and a format version the runner reads (2 or 3).
bool is_gguf_header(std::string_view first_bytes);

// A name a downloaded model may get: one name part that counts as a model, not hidden (hidden
// names are the partial files'), without NUL, at most 255 bytes.
bool is_plain_model_file_name(std::string_view name);

struct DownloadRequest {
  // The checked https address; it names the partial file, so one address is one download.
  std::string address;
  // The model's name in the library: a model name (".gguf") that is a single name part.
  std::string file_name;
  // The expected SHA-256 (64 hexadecimal digits, either case) and size, when known.
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
};

// What a download needs from the system, replaceable in tests.
struct DownloadSettings {
  // The bytes that may still be written where the models folder is.
  std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)> free_space;
  // Times the progress events and their speed.
  platform::Clock* clock = nullptr;
};

// The real free space and the real clock.
DownloadSettings default_download_settings();

}  // namespace pennowl::runtime
