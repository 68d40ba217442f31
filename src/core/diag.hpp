#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pennowl::core {

// One pure function reachable through `pennowl diag NAME`: takes the JSON array of arguments,
// answers a JSON value or an error text. A wrong argument list is an error text too.
struct DiagFunction {
  std::string_view name;
  std::function<std::expected<Json, std::string>(const Json& arguments)> run;
};

// Helpers for diag functions: argument i as text (or null), with a clear error otherwise.
std::expected<std::string, std::string> diag_text(const Json& arguments, size_t index);
std::expected<std::optional<std::string>, std::string> diag_optional_text(const Json& arguments,
                                                                          size_t index);

}  // namespace pennowl::core
