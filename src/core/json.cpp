#include "core/json.hpp"

namespace pennowl {

std::string encode_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pennowl
