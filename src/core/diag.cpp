/*
 * Reads one argument, by zero-based index, from a JSON argument array. Error texts count arguments
 * from 1.
 */
#include "core/diag.hpp"

#include <fmt/format.h>

namespace pennowl::core {

std::expected<std::string, std::string> diag_text(const Json& arguments, size_t index) {
  // A non-array fails with the same per-argument message; for example, index 0 gives "argument 1
  // must be a string".
  if (!arguments.is_array() || index >= arguments.size() || !arguments[index].is_string()) {
    return std::unexpected(fmt::format("argument {} must be a string", index + 1));
  }
  return arguments[index].get<std::string>();
}

std::expected<std::optional<std::string>, std::string> diag_optional_text(const Json& arguments,
                                                                          size_t index) {
  if (!arguments.is_array())
    return std::unexpected(std::string("arguments must be a list"));
  // An index past the end counts as absent, not as an error: index 2 of ["a"] gives an empty
  // optional.
  if (index >= arguments.size() || arguments[index].is_null())
    return std::optional<std::string>();
  if (!arguments[index].is_string()) {
    return std::unexpected(fmt::format("argument {} must be a string or null", index + 1));
  }
  return arguments[index].get<std::string>();
}

}  // namespace pennowl::core
