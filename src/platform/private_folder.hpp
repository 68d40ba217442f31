#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pennowl::platform {

// Makes `folder` (with missing parents) and makes sure that it is a real folder of this user
// that nobody else may enter: not a link, owned by the effective user, mode 0700 (a looser mode
// is tightened). The error is the OS error text, or a sentence saying what is wrong.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace pennowl::platform
