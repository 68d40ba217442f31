#include "web/web.hpp"

namespace pennowl::web {

std::expected<std::string, std::string> read_page_for_user(const std::string& address) {
  return read_web_page(address);
}

std::expected<std::string, std::string> search_for_user(const std::string& query) {
  return web_search(query);
}

}  // namespace pennowl::web
