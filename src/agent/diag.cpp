/*
 * Exposes three of the tag code's text operations as diagnostic functions by name, each reading
 * its text from the first argument and returning the operation's result as a JSON string.
 */
#include "agent/diag.hpp"

#include "agent/tags.hpp"

namespace pennowl::agent {

namespace {

core::DiagFunction text_function(std::string_view name,
                                 std::string (*operation)(std::string_view)) {
  return {name, [operation](const Json& arguments) -> std::expected<Json, std::string> {
            // When diag_text cannot read argument 0, its error text is returned and the operation
            // is never called.
            auto text = core::diag_text(arguments, 0);
            if (!text)
              return std::unexpected(text.error());
            return Json(operation(*text));
          }};
}

}  // namespace

std::vector<core::DiagFunction> diag_functions() {
  return {
      text_function("clean_model_text", &clean_model_text),
      text_function("visible_text", &visible_text),
      text_function("web_visible_text", &web_visible_text),
  };
}

}  // namespace pennowl::agent
