#pragma once

#include <expected>
#include <string>

namespace pennowl::memory {

// Page commands.
std::expected<std::string, std::string> load_memory(const std::string& name);
std::expected<void, std::string> save_memory(const std::string& name, const std::string& content);
void set_names(const std::string& assistant, const std::string& user);
std::expected<std::string, std::string> factory_reset(bool delete_models);

}  // namespace pennowl::memory
