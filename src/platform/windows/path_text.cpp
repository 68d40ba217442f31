/*
 * Converts a path's native wide text to UTF-8 through lossy_utf8_text.
 */
#include "platform/path_text.hpp"

#include "platform/windows/text.hpp"

namespace pennowl::platform {

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8_text(path.native());
}

// Returns exactly what path_text returns for the same path.
std::string path_bytes(const std::filesystem::path& path) {
  return lossy_utf8_text(path.native());
}

}  // namespace pennowl::platform
