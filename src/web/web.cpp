#include "web/web.hpp"

namespace pennowl::web {

std::expected<std::string, std::string> read_page_for_user(const std::string&) {
  return std::unexpected(std::string("This part of Pennowl is not built yet"));
}

std::expected<std::string, std::string> search_for_user(const std::string&) {
  return std::unexpected(std::string("This part of Pennowl is not built yet"));
}

}  // namespace pennowl::web
