#pragma once

#include <expected>
#include <filesystem>
#include <string>

// Program parts loaded at run time (the window and the page server), each a shared library
// with one entry point.

namespace pennowl::platform {

// The function `int entry(int)` of the library `file`, which stays loaded for the rest of the
// process. The error is the loader's own text.
using ModuleEntry = int (*)(int);
std::expected<ModuleEntry, std::string> load_module_entry(const std::filesystem::path& file,
                                                          const std::string& entry);

// The file name of a module of that stem on this system: lib{stem}.so, or {stem}.dll.
std::string module_file_name(const std::string& stem);

}  // namespace pennowl::platform
