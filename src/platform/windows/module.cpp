#include "platform/module.hpp"

#include <windows.h>

#include "platform/os_error.hpp"
#include "platform/windows/text.hpp"

namespace pennowl::platform {

std::expected<ModuleEntry, std::string> load_module_entry(const std::filesystem::path& file,
                                                          const std::string& entry) {
  // The module's own folder is searched for the libraries it needs, not the working folder.
  HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr)
    return std::unexpected(last_os_error_text());
  auto function = reinterpret_cast<ModuleEntry>(
      reinterpret_cast<void*>(::GetProcAddress(module, entry.c_str())));
  if (function == nullptr)
    return std::unexpected("it has no " + entry);
  return function;
}

std::string module_file_name(const std::string& stem) {
  return stem + ".dll";
}

}  // namespace pennowl::platform
