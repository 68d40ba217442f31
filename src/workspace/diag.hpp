#pragma once

#include <vector>

#include "core/diag.hpp"

namespace pennowl::workspace {

// The functions this subsystem offers to `pennowl diag`.
std::vector<core::DiagFunction> diag_functions();

}  // namespace pennowl::workspace
