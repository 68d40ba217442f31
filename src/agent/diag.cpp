#include "agent/diag.hpp"

namespace pennowl::agent {

std::vector<core::DiagFunction> diag_functions() { return {}; }

}  // namespace pennowl::agent
