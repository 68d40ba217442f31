#include "web/numbers.hpp"

namespace pennowl::web {

// FIXME: in progress.
bool has_ungrounded_numbers(std::string_view, std::string_view) {
  return false;
}

}  // namespace pennowl::web
