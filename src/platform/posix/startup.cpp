/*
 * Copies argv into strings. Binary standard streams need no setup here, so
 * use_binary_standard_streams does nothing.
 */
#include "platform/startup.hpp"

namespace pennowl::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void use_binary_standard_streams() {}

}  // namespace pennowl::platform
