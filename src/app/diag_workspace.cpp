#include "app/diag.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::app {

namespace {

std::expected<Json, std::string> run_resolve_agent_path(const Json& arguments) {
  auto tag_path = diag_text(arguments, 0);
  if (!tag_path)
    return std::unexpected(tag_path.error());
  auto folders = diag_optional_text_list(arguments, 1);
  if (!folders)
    return std::unexpected(folders.error());
  auto active = diag_optional_text(arguments, 2);
  if (!active)
    return std::unexpected(active.error());
  workspace::FolderScope scope = workspace::build_folder_scope(*folders, *active);
  auto resolved = workspace::resolve_agent_path(*tag_path, scope);
  if (!resolved)
    return std::unexpected(resolved.error());
  return Json(workspace::display_path(*resolved));
}

}  // namespace

std::vector<DiagFunction> workspace_diag_functions() {
  return {{"resolve_agent_path", run_resolve_agent_path}};
}

}  // namespace pennowl::app
