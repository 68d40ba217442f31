#pragma once

#include <expected>
#include <filesystem>
#include <string>

// Local sockets in the file system, by which the model host answers this process only.

namespace pennowl::platform {

// Success when a local socket can be made at `path` on this system; else why not, as the end
// of a sentence that names the socket's folder ("has too long a path for a socket").
std::expected<void, std::string> check_local_socket_path(const std::filesystem::path& path);

// Whether the entry at `path` is a local socket (not following a link).
bool is_local_socket(const std::filesystem::path& path);

}  // namespace pennowl::platform
