#pragma once

#include <cstddef>
#include <expected>
#include <string>

// Random bytes from the system's own source, for tokens that nobody may guess.

namespace pennowl::platform {

std::expected<std::string, std::string> random_bytes(std::size_t count);

}  // namespace pennowl::platform
