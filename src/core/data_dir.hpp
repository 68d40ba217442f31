#pragma once

#include <filesystem>

namespace pennowl::core {

// The per-user data folder, computed at every use and never created here:
// $XDG_DATA_HOME/Pennowl when that is an absolute UTF-8 path, else $HOME/.local/share/Pennowl
// when HOME is set, else ./Pennowl.
std::filesystem::path data_dir();

// The folder that holds the running program.
std::filesystem::path install_dir();

}  // namespace pennowl::core
