#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace pennowl::platform {

// Raises this process's soft limit on open descriptors to its hard limit and returns the limit
// now in effect. The usual soft limit of 1024 is far below what the system allows, and a
// process that holds many connections or files would otherwise run out long before it has to.
std::expected<std::uint64_t, std::string> raise_open_file_limit();

}  // namespace pennowl::platform
