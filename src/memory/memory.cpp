#include "memory/memory.hpp"

namespace pennowl::memory {

namespace {
std::unexpected<std::string> not_built() {
  return std::unexpected(std::string("This part of Pennowl is not built yet"));
}
}  // namespace

std::expected<std::string, std::string> load_memory(const std::string&) { return not_built(); }
std::expected<void, std::string> save_memory(const std::string&, const std::string&) {
  return not_built();
}
void set_names(const std::string&, const std::string&) {}
std::expected<std::string, std::string> factory_reset(bool) { return not_built(); }

}  // namespace pennowl::memory
