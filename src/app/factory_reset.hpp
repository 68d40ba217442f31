#pragma once

#include <expected>
#include <string>

namespace pennowl::app {

enum class ModelFiles { keep, remove };

// Stops the heartbeat first and for good and unloads the model host, then asks each owner to remove
// its files in turn: the memory files, the folder lists, the chats folder, the unfinished downloads
// (stopped first) and, when asked, the models folder. Answers "Reset complete ({n} items removed)",
// or the first owner's error text (what was removed before it stays removed). The persona names
// stay as they are.
std::expected<std::string, std::string> factory_reset(ModelFiles models);

}  // namespace pennowl::app
