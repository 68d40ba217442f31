#pragma once

#include <vector>

#include "core/diag.hpp"

namespace pennowl::web {

// The diag functions of the URL parser, the address policy and the number check.
std::vector<core::DiagFunction> address_diag_functions();

}  // namespace pennowl::web
