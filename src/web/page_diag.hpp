#pragma once

#include <vector>

#include "core/diag.hpp"

namespace pennowl::web {

// The diag functions of the page reader and the search: what they make of a given answer,
// without any network traffic.
std::vector<core::DiagFunction> page_diag_functions();

}  // namespace pennowl::web
