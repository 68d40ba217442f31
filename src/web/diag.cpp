#include "web/diag.hpp"

namespace pennowl::web {

std::vector<core::DiagFunction> diag_functions() { return {}; }

}  // namespace pennowl::web
