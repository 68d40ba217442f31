/*
 * Exposes agent path resolution to diag, building a folder scope from the given folders and active
 * folder.
 */
#include "app/diag.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::app {

namespace {

// Answers the resolved path in display form, or the resolver's error text; absent folders or
// active folder reach build_folder_scope unset.
std::expected<std::string, std::string> resolve_agent_path(
    const std::string& tag_path, const std::optional<std::vector<std::string>>& folders,
    const std::optional<std::string>& active) {
  workspace::FolderScope scope = workspace::build_folder_scope(folders, active);
  auto resolved = workspace::resolve_agent_path(tag_path, scope);
  if (!resolved)
    return std::unexpected(std::move(resolved.error()));
  return workspace::display_path(*resolved);
}

}  // namespace

std::vector<DiagFunction> workspace_diag_functions() {
  return {diag_function("resolve_agent_path", &resolve_agent_path)};
}

}  // namespace pennowl::app
