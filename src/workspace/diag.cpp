/*
 * Offers resolve_agent_path to the diag command: it reads the JSON arguments, builds a FolderScope
 * from them and returns the resolved path in display form, or the first error.
 */
#include "workspace/diag.hpp"

#include <fmt/format.h>

#include "workspace/workspace.hpp"

namespace pennowl::workspace {

namespace {

// A missing or null argument means no list. The error counts arguments from one, so index 1 is
// reported as "argument 2".
std::expected<std::optional<std::vector<std::string>>, std::string> optional_text_list(
    const Json& arguments, size_t index) {
  if (index >= arguments.size() || arguments[index].is_null())
    return std::optional<std::vector<std::string>>();
  const Json& list = arguments[index];
  if (!list.is_array())
    return std::unexpected(fmt::format("argument {} must be a list of strings or null", index + 1));
  std::vector<std::string> texts;
  for (const Json& item : list) {
    if (!item.is_string())
      return std::unexpected(
          fmt::format("argument {} must be a list of strings or null", index + 1));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// The arguments are, in order, the tag path text, a list of folders or null, and the active folder
// or null; each is checked before the scope is built.
std::expected<Json, std::string> run_resolve_agent_path(const Json& arguments) {
  auto tag_path = core::diag_text(arguments, 0);
  if (!tag_path)
    return std::unexpected(tag_path.error());
  auto folders = optional_text_list(arguments, 1);
  if (!folders)
    return std::unexpected(folders.error());
  auto active = core::diag_optional_text(arguments, 2);
  if (!active)
    return std::unexpected(active.error());
  FolderScope scope = build_folder_scope(*folders, *active);
  auto resolved = resolve_agent_path(*tag_path, scope);
  if (!resolved)
    return std::unexpected(resolved.error());
  return Json(display_path(*resolved));
}

}  // namespace

std::vector<core::DiagFunction> diag_functions() {
  return {{"resolve_agent_path", run_resolve_agent_path}};
}

}  // namespace pennowl::workspace
