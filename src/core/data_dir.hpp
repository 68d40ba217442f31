#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_lock.hpp"

// Where the program keeps its files: the per-user data folder (memory files, folder lists,
// models) with the lock that serialises changes to it across processes, and the install folder.

namespace pennowl::core {

// The per-user data folder, computed at every use and never created here:
// $XDG_DATA_HOME/Pennowl when that is an absolute UTF-8 path, else $HOME/.local/share/Pennowl
// when HOME is set, else ./Pennowl; on Windows %APPDATA%\Pennowl, else .\Pennowl.
std::filesystem::path data_dir();

// Makes the data folder when it is missing: private to this user from its creation on (0700),
// its missing parents as usual. A folder that is there already is left as it is (one made by an
// earlier version is tightened at start).
std::expected<void, std::string> create_data_dir();

// The data directory's lock, held across processes by every read-modify-write of a file in it
// (a memory note, a saved folder list), so that two processes (a window and `pennowl call`, two
// batches) never lose each other's changes. With `create` the data directory is made first;
// with `if_present` no lock is taken when it does not exist. Best effort: nothing when the lock
// cannot be had (the change is then made without it).
enum class MissingDataDir { create, if_present };
std::optional<platform::FileLock> lock_data_dir(MissingDataDir missing);

// The folder that holds the running program, as the system knows it; nothing when that cannot be
// read. Never the working folder instead: it may be anywhere, and what is looked for in the
// install folder (the model runner, the window modules) gets run.
std::optional<std::filesystem::path> install_dir();

// The same read from a link to the program (the system's own is /proc/self/exe).
std::optional<std::filesystem::path> install_dir(const std::filesystem::path& program_link);

}  // namespace pennowl::core
