#include "platform/user_folders.hpp"

#include <windows.h>

#include "platform/windows/text.hpp"

namespace pennowl::platform {

namespace {

// The variable as UTF-16, read as such so that a name in any script arrives whole; nothing when
// it is unset or empty.
std::optional<std::wstring> wide_variable(const std::wstring& name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD size =
        ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0)
      return std::nullopt;
    if (size < value.size()) {
      value.resize(size);
      return value;
    }
    value.resize(size);
  }
}

// A folder named by a variable: an absolute path that is valid Unicode (no lone surrogate,
// which no UTF-8 text of ours could name again).
std::optional<std::filesystem::path> folder_variable(const wchar_t* name) {
  std::optional<std::wstring> value = wide_variable(name);
  if (!value || !utf8_text(*value))
    return std::nullopt;
  std::filesystem::path folder(*value);
  if (!folder.is_absolute())
    return std::nullopt;
  return folder;
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  std::optional<std::wstring> value = wide_variable(wide_text(name));
  if (!value)
    return std::nullopt;
  return utf8_text(*value);
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // The process's own block, which GetEnvironmentVariableW reads and CreateProcessW hands on.
  ::SetEnvironmentVariableW(wide_text(name).c_str(), value ? wide_text(*value).c_str() : nullptr);
}

UserFolderVariables user_folder_variables() {
  return {"APPDATA", "LOCALAPPDATA"};
}

std::filesystem::path user_data_folder(const std::string& program) {
  if (auto roaming = folder_variable(L"APPDATA"))
    return *roaming / wide_text(program);
  return std::filesystem::path(L".") / wide_text(program);
}

std::optional<std::filesystem::path> user_cache_folder(const std::string& program) {
  if (auto local = folder_variable(L"LOCALAPPDATA"))
    return *local / wide_text(program);
  return std::nullopt;
}

std::optional<std::filesystem::path> user_runtime_folder() {
  return std::nullopt;
}

std::filesystem::path running_program_link() {
  return {};
}

std::optional<std::filesystem::path> running_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0)
      return std::nullopt;
    if (size < path.size()) {
      path.resize(size);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

bool has_desktop_session() {
  return true;
}

}  // namespace pennowl::platform
