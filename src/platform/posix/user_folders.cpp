/*
 * Finds per-user folders from the environment in the XDG manner. A variable counts only when it
 * holds an absolute path in valid UTF-8; otherwise folders under HOME are used. Also reads and
 * sets environment variables and finds the running program through /proc/self/exe.
 */
#include "platform/user_folders.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/utf8.hpp"

namespace pennowl::platform {

namespace {

// An absolute path in valid UTF-8 from the environment: what the XDG variables must hold.
std::optional<std::filesystem::path> absolute_utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] == '/' && is_valid_utf8(value))
    return std::filesystem::path(value);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable and one that is not valid UTF-8 both give nullopt.
  if (value == nullptr || !is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

UserFolderVariables user_folder_variables() {
  return {"XDG_DATA_HOME", "XDG_CACHE_HOME"};
}

std::filesystem::path user_data_folder(const std::string& program) {
  // With XDG_DATA_HOME=/data and program "app", the result is /data/app.
  if (auto xdg = absolute_utf8_variable("XDG_DATA_HOME"))
    return *xdg / program;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0')
    return std::filesystem::path(home) / ".local" / "share" / program;
  // Without HOME, the data folder is relative to the current directory.
  return std::filesystem::path(".") / program;
}

std::optional<std::filesystem::path> user_cache_folder(const std::string& program) {
  if (auto xdg = absolute_utf8_variable("XDG_CACHE_HOME"))
    return *xdg / program;
  const char* home = std::getenv("HOME");
  // Unlike the data folder, the cache folder needs an absolute HOME; otherwise there is none.
  if (home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".cache" / program;
  return std::nullopt;
}

std::optional<std::filesystem::path> user_runtime_folder() {
  return absolute_utf8_variable("XDG_RUNTIME_DIR");
}

std::filesystem::path running_program_link() {
  return "/proc/self/exe";
}

std::optional<std::filesystem::path> running_program() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink(running_program_link(), error);
  // A failed read or a relative link target gives nullopt.
  if (error || !program.is_absolute())
    return std::nullopt;
  return program;
}

bool has_desktop_session() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
  };
  // A desktop session is assumed when either display variable is set and non-empty.
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace pennowl::platform
