/*
 * path_text gives a path as text through lossy_utf8; path_bytes gives its native bytes unchanged.
 */
#include "platform/path_text.hpp"

#include "platform/utf8.hpp"

namespace pennowl::platform {

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string path_bytes(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace pennowl::platform
