#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where this system keeps a user's files for a program, and what the environment says.

namespace pennowl::platform {

// The value of an environment variable as UTF-8; nothing when it is unset or not valid text
// (on Windows the variable is read as UTF-16, so names and values in any script work).
std::optional<std::string> environment_variable(const std::string& name);

// Sets an environment variable of this process, which the programs it starts inherit; nothing
// removes it.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// The environment variables that user_data_folder and user_cache_folder read the folders from.
struct UserFolderVariables {
  std::string data;
  std::string cache;
};
UserFolderVariables user_folder_variables();

// The per-user folder for `program`'s data, never created here. POSIX: $XDG_DATA_HOME/{program}
// when that is an absolute UTF-8 path, else $HOME/.local/share/{program} when HOME is set.
// Windows: %APPDATA%\{program}. Either falls back to ./{program} below the working folder.
std::filesystem::path user_data_folder(const std::string& program);

// The per-user folder for `program`'s caches, which may be lost: $XDG_CACHE_HOME/{program}
// (absolute UTF-8) or $HOME/.cache/{program} (HOME absolute); %LOCALAPPDATA%\{program} on
// Windows. Nothing when neither is known.
std::optional<std::filesystem::path> user_cache_folder(const std::string& program);

// The per-user folder for sockets and other files that last one session ($XDG_RUNTIME_DIR,
// absolute UTF-8); nothing where there is none (always on Windows).
std::optional<std::filesystem::path> user_runtime_folder();

// The link the system keeps to the running program (/proc/self/exe); empty where the program
// is found another way (Windows: see running_program).
std::filesystem::path running_program_link();

// The file of the running program; nothing when it cannot be read.
std::optional<std::filesystem::path> running_program();

// Whether there is a desktop to open a window on: an X11 or Wayland display named in the
// environment; always on Windows.
bool has_desktop_session();

}  // namespace pennowl::platform
