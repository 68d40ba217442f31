/*
 * Collects the diag tables of the four subsystems into one list and reads positional arguments out
 * of a JSON array for diag rows. Each reader reports its errors with one-based argument numbers.
 */
#include "app/diag.hpp"

#include <fmt/format.h>

namespace pennowl::app {

const std::vector<DiagFunction>& diag_functions() {
  // Built once on the first call, and C++ makes this static's initialization thread-safe. The
  // tables are joined in the order web, workspace, runtime, agent.
  static const std::vector<DiagFunction> functions = [] {
    std::vector<DiagFunction> all;
    for (auto part : {web_diag_functions(), workspace_diag_functions(), runtime_diag_functions(),
                      agent_diag_functions()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return functions;
}

const DiagFunction* find_diag_function(std::string_view name,
                                       const std::vector<DiagFunction>& functions) {
  // Linear scan, so the first function of a name wins.
  for (const DiagFunction& function : functions) {
    if (function.name == name)
      return &function;
  }
  return nullptr;
}

std::expected<std::string, std::string> diag_text(const Json& arguments, size_t index) {
  // A non-array, a list too short and a non-string all give the same error; for example, index 0
  // reports argument 1.
  if (!arguments.is_array() || index >= arguments.size() || !arguments[index].is_string()) {
    return std::unexpected(fmt::format("argument {} must be a string", index + 1));
  }
  return arguments[index].get<std::string>();
}

std::expected<std::optional<std::string>, std::string> diag_optional_text(const Json& arguments,
                                                                          size_t index) {
  // A missing argument counts as none, but arguments that are not a list are an error.
  if (!arguments.is_array())
    return std::unexpected(std::string("arguments must be a list"));
  if (index >= arguments.size() || arguments[index].is_null())
    return std::optional<std::string>();
  if (!arguments[index].is_string()) {
    return std::unexpected(fmt::format("argument {} must be a string or null", index + 1));
  }
  return arguments[index].get<std::string>();
}

std::expected<std::optional<std::vector<std::string>>, std::string> diag_optional_text_list(
    const Json& arguments, size_t index) {
  if (!arguments.is_array())
    return std::unexpected(std::string("arguments must be a list"));
  if (index >= arguments.size() || arguments[index].is_null())
    return std::optional<std::vector<std::string>>();
  const Json& list = arguments[index];
  std::string rejection = fmt::format("argument {} must be a list of strings or null", index + 1);
  if (!list.is_array())
    return std::unexpected(rejection);
  std::vector<std::string> texts;
  // A single non-string item rejects the whole list with the message built above.
  for (const Json& item : list) {
    if (!item.is_string())
      return std::unexpected(rejection);
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace pennowl::app
