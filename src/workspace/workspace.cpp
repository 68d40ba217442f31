#include "workspace/workspace.hpp"

namespace pennowl::workspace {

namespace {
std::unexpected<std::string> not_built() {
  return std::unexpected(std::string("This part of Pennowl is not built yet"));
}
}  // namespace

std::expected<std::string, std::string> add_folder(const std::string&) { return not_built(); }
std::expected<void, std::string> save_folders(const std::vector<std::string>&) {
  return not_built();
}
std::vector<std::string> load_saved_folders() { return {}; }
std::expected<std::vector<FileInfo>, std::string> get_folder_contents(const std::string&) {
  return not_built();
}
std::expected<std::string, std::string> read_file(const std::string&) { return not_built(); }
std::expected<void, std::string> write_file(const std::string&, const std::string&) {
  return not_built();
}
std::expected<std::vector<std::string>, std::string> find_task_files(const std::string&) {
  return not_built();
}

}  // namespace pennowl::workspace
