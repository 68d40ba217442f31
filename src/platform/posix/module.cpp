/*
 * Loads a shared library and looks up one entry function in it.
 */
#include "platform/module.hpp"

#include <dlfcn.h>

namespace pennowl::platform {

std::expected<ModuleEntry, std::string> load_module_entry(const std::filesystem::path& file,
                                                          const std::string& entry) {
  // RTLD_NOW resolves every symbol at load, so a missing one fails here. RTLD_LOCAL keeps the
  // library's symbols from later loads, and the module is never closed, so the function stays
  // valid.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string(why != nullptr ? why : "it could not be loaded"));
  }
  auto function = reinterpret_cast<ModuleEntry>(dlsym(module, entry.c_str()));
  if (function == nullptr)
    return std::unexpected("it has no " + entry);
  return function;
}

std::string module_file_name(const std::string& stem) {
  return "lib" + stem + ".so";
}

}  // namespace pennowl::platform
