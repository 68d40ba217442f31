/*
 * Offers no diagnostic functions: the returned list is empty.
 */
#include "runtime/diag.hpp"

namespace pennowl::runtime {

std::vector<core::DiagFunction> diag_functions() { return {}; }

}  // namespace pennowl::runtime
