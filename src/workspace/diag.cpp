#include "workspace/diag.hpp"

namespace pennowl::workspace {

std::vector<core::DiagFunction> diag_functions() { return {}; }

}  // namespace pennowl::workspace
