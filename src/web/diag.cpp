/*
 * Gathers this subsystem's diag functions into one list: the address functions first, with the
 * page functions appended after them.
 */
#include "web/diag.hpp"

#include "web/page_diag.hpp"
#include "web/url_diag.hpp"

namespace pennowl::web {

std::vector<core::DiagFunction> diag_functions() {
  std::vector<core::DiagFunction> functions = address_diag_functions();
  for (core::DiagFunction& function : page_diag_functions())
    functions.push_back(std::move(function));
  return functions;
}

}  // namespace pennowl::web
