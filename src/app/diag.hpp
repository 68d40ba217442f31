#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

// `pennowl diag FUNCTION`: the pure functions of every subsystem, reachable one JSON argument
// list at a time. The adapters here turn JSON arguments into each function's own types.
namespace pennowl::app {

// One pure function: takes the JSON array of arguments, answers a JSON value or an error text.
// A wrong argument list is an error text too.
struct DiagFunction {
  std::string_view name;
  std::function<std::expected<Json, std::string>(const Json& arguments)> run;
};

// Every function, each name once.
const std::vector<DiagFunction>& diag_functions();
const DiagFunction* find_diag_function(std::string_view name);

// The functions of each subsystem.
std::vector<DiagFunction> web_diag_functions();
std::vector<DiagFunction> workspace_diag_functions();
std::vector<DiagFunction> runtime_diag_functions();
std::vector<DiagFunction> agent_diag_functions();

// Argument `index` as text, as text or none (null or absent), and as a list of texts or none;
// each with a clear error otherwise.
std::expected<std::string, std::string> diag_text(const Json& arguments, size_t index);
std::expected<std::optional<std::string>, std::string> diag_optional_text(const Json& arguments,
                                                                          size_t index);
std::expected<std::optional<std::vector<std::string>>, std::string> diag_optional_text_list(
    const Json& arguments, size_t index);

}  // namespace pennowl::app
