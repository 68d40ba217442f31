#pragma once

#include <vector>

#include "core/diag.hpp"

namespace pennowl::web {

// The functions this subsystem offers to `pennowl diag`.
std::vector<core::DiagFunction> diag_functions();

}  // namespace pennowl::web
