/*
 * Lists the agent's text cleaning functions as diag rows, each reading its JSON arguments as that
 * function's parameters.
 */
#include "agent/tags.hpp"
#include "app/diag.hpp"

namespace pennowl::app {

std::vector<DiagFunction> agent_diag_functions() {
  return {
      diag_function("clean_model_text", &agent::clean_model_text),
      diag_function("visible_text", &agent::visible_text),
      diag_function("web_visible_text", &agent::web_visible_text),
  };
}

}  // namespace pennowl::app
