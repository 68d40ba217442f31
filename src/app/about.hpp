#pragma once

#include <string_view>

#include "core/json.hpp"

namespace pennowl::app {

// The program's version: the one set in the build (the project version in CMakeLists.txt), so
// `--version`, the package, its metadata and the Settings view all show the same number.
std::string_view version();

// What the Settings view shows about the program: {"name", "version", "dataDir"}, the data
// directory as an absolute path.
Json app_info();

}  // namespace pennowl::app
