#include "app/about.hpp"

#include <filesystem>
#include <system_error>

#include "chats/chats.hpp"
#include "core/data_dir.hpp"

#ifndef PENNOWL_VERSION
#error "the build sets PENNOWL_VERSION"
#endif

namespace pennowl::app {

std::string_view version() {
  return PENNOWL_VERSION;
}

Json app_info() {
  std::error_code error;
  std::filesystem::path data = std::filesystem::absolute(core::data_dir(), error);
  if (error)
    data = core::data_dir();
  Json info = Json::object();
  info["name"] = "Pennowl";
  info["version"] = version();
  info["dataDir"] = data.string();
  // Folders and files an earlier version left readable to others are made private at the first
  // ask; what could not be is said once, here.
  auto problem = chats::secure_data_folder();
  info["privacyProblem"] = problem ? Json(*problem) : Json(nullptr);
  return info;
}

}  // namespace pennowl::app
