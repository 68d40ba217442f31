#include "memory/memory.hpp"

namespace pennowl::memory {

namespace {
std::unexpected<std::string> not_built() {
  return std::unexpected(std::string("This part of Pennowl is not built yet"));
}
}  // namespace

std::expected<std::string, std::string> load_memory(const std::string&) {
  return not_built();
}
std::expected<void, std::string> save_memory(const std::string&, const std::string&) {
  return not_built();
}
void set_names(const std::string&, const std::string&) {}
std::expected<std::string, std::string> factory_reset(bool) {
  return not_built();
}

}  // namespace pennowl::memory

namespace pennowl::memory {
// FIXME: replaced by the real implementation in the next commit.
std::string read_memory_file(const std::string&) {
  return {};
}
std::expected<void, std::string> append_memory_note(const std::string&, const std::string&,
                                                    platform::Clock&) {
  return std::unexpected(std::string("This part of Pennowl is not built yet"));
}
std::string clean_persona_name(std::string_view raw) {
  return std::string(raw);
}
std::string capitalised_name(std::string_view name) {
  return std::string(name);
}
std::string possessive_name(std::string_view name) {
  return std::string(name);
}
std::string default_memory_text(std::string_view, std::string_view, std::string_view) {
  return {};
}
std::string clean_note(std::string_view note) {
  return std::string(note);
}
std::string text_with_note(std::string_view, std::string_view current, std::string_view,
                           std::string_view, std::string_view) {
  return std::string(current);
}
}  // namespace pennowl::memory
