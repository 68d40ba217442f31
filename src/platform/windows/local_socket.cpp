#include "platform/local_socket.hpp"

namespace pennowl::platform {

// The model host listens on a local socket in the file system, which Windows builds of it do
// not offer yet: the one-shot runner answers instead.
std::expected<void, std::string> check_local_socket_path(const std::filesystem::path&) {
  return std::unexpected(
      std::string("cannot hold the model host's socket: this system has no local socket for it"));
}

bool is_local_socket(const std::filesystem::path&) {
  return false;
}

}  // namespace pennowl::platform
