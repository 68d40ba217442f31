#pragma once

#include <filesystem>
#include <optional>

namespace pennowl::core {

// The per-user data folder, computed at every use and never created here:
// $XDG_DATA_HOME/Pennowl when that is an absolute UTF-8 path, else $HOME/.local/share/Pennowl
// when HOME is set, else ./Pennowl.
std::filesystem::path data_dir();

// The folder that holds the running program, read from the link the system keeps to it; nothing
// when that cannot be read. Never the working folder instead: it may be anywhere, and what is
// looked for in the install folder (the model runner, the window modules) gets run.
std::optional<std::filesystem::path> install_dir(
    const std::filesystem::path& program_link = "/proc/self/exe");

}  // namespace pennowl::core
