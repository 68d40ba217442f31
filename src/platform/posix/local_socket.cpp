/*
 * Checks paths meant for Unix domain sockets.
 */
#include "platform/local_socket.hpp"

#include <sys/un.h>

#include <system_error>

namespace pennowl::platform {

std::expected<void, std::string> check_local_socket_path(const std::filesystem::path& path) {
  // sun_path must also hold the closing NUL, so a path of exactly its size is refused.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected(std::string("has too long a path for a socket"));
  return {};
}

bool is_local_socket(const std::filesystem::path& path) {
  std::error_code error;
  // A link to a socket, or an error, gives false.
  return std::filesystem::is_socket(std::filesystem::symlink_status(path, error));
}

}  // namespace pennowl::platform
