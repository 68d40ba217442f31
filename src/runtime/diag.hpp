#pragma once

#include <vector>

#include "core/diag.hpp"

namespace pennowl::runtime {

// The functions this subsystem offers to `pennowl diag`.
std::vector<core::DiagFunction> diag_functions();

}  // namespace pennowl::runtime
