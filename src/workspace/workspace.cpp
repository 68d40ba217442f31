/*
 * Definitions of the workspace commands in which each call that returns an expected gives the same
 * error text, load_saved_folders gives an empty list, build_folder_scope an empty scope and
 * is_text_file false for every path. display_path gives the path's own string form, and
 * file_activity_json builds the payload of a file activity event from a FileActivity.
 */
#include "workspace/workspace.hpp"

namespace pennowl::workspace {

namespace {
// One error text for every command here, so the caller sees the same words whichever command it
// sent.
[[maybe_unused]] std::unexpected<std::string> not_built() {
  return std::unexpected(std::string("This part of Pennowl is not built yet"));
}
}  // namespace

std::expected<std::string, std::string> add_folder(const std::string&) {
  return not_built();
}
std::expected<void, std::string> save_folders(const std::vector<std::string>&) {
  return not_built();
}
std::vector<std::string> load_saved_folders() {
  return {};
}
std::expected<std::vector<FileInfo>, std::string> get_folder_contents(const std::string&) {
  return not_built();
}
std::expected<std::string, std::string> read_file(const std::string&) {
  return not_built();
}
std::expected<void, std::string> write_file(const std::string&, const std::string&) {
  return not_built();
}
std::expected<std::vector<std::string>, std::string> find_task_files(const std::string&) {
  return not_built();
}

}  // namespace pennowl::workspace

namespace pennowl::workspace {

// The returned scope has no allowed folders and no active folder.
FolderScope build_folder_scope(const std::optional<std::vector<std::string>>&,
                               const std::optional<std::string>&) {
  return {};
}
std::expected<std::filesystem::path, std::string> resolve_agent_path(std::string_view,
                                                                     const FolderScope&) {
  return not_built();
}
// The path's native string with no conversion for display.
std::string display_path(const std::filesystem::path& path) {
  return path.string();
}
bool is_text_file(std::string_view) {
  return false;
}
std::expected<AgentFileText, std::string> agent_read_file(std::string_view, const FolderScope&) {
  return not_built();
}
std::expected<AgentFolderListing, std::string> agent_list_folder(std::string_view,
                                                                 const FolderScope&) {
  return not_built();
}
std::expected<std::string, std::string> agent_write_file(std::string_view, std::string_view,
                                                         const FolderScope&, platform::Clock&) {
  return not_built();
}
// The payload has the keys kind, path, ok and detail. The tests' activity() builds the same object
// so that expected events can be compared with it directly.
Json file_activity_json(const FileActivity& activity) {
  Json object = Json::object();
  object["kind"] = activity.kind;
  object["path"] = activity.path;
  object["ok"] = activity.ok;
  object["detail"] = activity.detail;
  return object;
}

}  // namespace pennowl::workspace
