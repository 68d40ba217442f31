/*
 * Checks the names and GGUF headers of downloads, and supplies the real free-space and clock
 * hooks.
 */
#include "runtime/library/download_request.hpp"

#include "platform/files.hpp"
#include "runtime/library/model_library.hpp"

namespace pennowl::runtime {

namespace {

constexpr size_t k_longest_file_name = 255;

}  // namespace

// The NUL must be matched through an explicit length of two, since a string literal alone would
// end at it.
bool is_plain_model_file_name(std::string_view name) {
  return !name.empty() && name.size() <= k_longest_file_name && !name.starts_with('.') &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         is_model_name(name);
}

bool is_gguf_header(std::string_view first_bytes) {
  if (first_bytes.size() < k_gguf_header_bytes || !first_bytes.starts_with("GGUF"))
    return false;
  std::uint32_t version = 0;
  // The four version bytes are read as little-endian: 03 00 00 00 after "GGUF" gives version 3.
  for (size_t i = 0; i < 4; ++i)
    version |= static_cast<std::uint32_t>(static_cast<unsigned char>(first_bytes[4 + i]))
               << (8 * i);
  return version == 2 || version == 3;
}

DownloadSettings default_download_settings() {
  return DownloadSettings{platform::free_disk_space, &platform::system_clock()};
}

}  // namespace pennowl::runtime
