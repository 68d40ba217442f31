#include "agent/tags.hpp"
#include "app/diag.hpp"

namespace pennowl::app {

namespace {

DiagFunction text_function(std::string_view name, std::string (*operation)(std::string_view)) {
  return {name, [operation](const Json& arguments) -> std::expected<Json, std::string> {
            auto text = diag_text(arguments, 0);
            if (!text)
              return std::unexpected(text.error());
            return Json(operation(*text));
          }};
}

}  // namespace

std::vector<DiagFunction> agent_diag_functions() {
  return {
      text_function("clean_model_text", &agent::clean_model_text),
      text_function("visible_text", &agent::visible_text),
      text_function("web_visible_text", &agent::web_visible_text),
  };
}

}  // namespace pennowl::app
