#include "web/diag.hpp"

#include "web/url_diag.hpp"

namespace pennowl::web {

std::vector<core::DiagFunction> diag_functions() {
  std::vector<core::DiagFunction> functions = address_diag_functions();
  return functions;
}

}  // namespace pennowl::web
