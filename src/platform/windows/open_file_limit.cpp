#include "platform/open_file_limit.hpp"

namespace pennowl::platform {

// Windows has no soft limit on handles to raise: a process may hold some 16 million of them.
std::expected<std::uint64_t, std::string> raise_open_file_limit() {
  return std::uint64_t{1} << 24;
}

}  // namespace pennowl::platform
