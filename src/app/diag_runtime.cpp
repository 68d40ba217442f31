#include <limits>

#include "app/diag.hpp"
#include "runtime/runner.hpp"

namespace pennowl::app {

namespace {

// Argument `index` as an optional integer within [low, high]; null or absent gives none.
template <typename T>
std::expected<std::optional<T>, std::string> optional_integer(const Json& arguments, size_t index) {
  if (index >= arguments.size() || arguments[index].is_null())
    return std::optional<T>();
  const Json& value = arguments[index];
  bool fits = false;
  if (value.is_number_unsigned()) {
    fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  } else if (value.is_number_integer()) {
    std::int64_t number = value.get<std::int64_t>();
    fits = number >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
           (number < 0 || static_cast<std::uint64_t>(number) <=
                              static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
  }
  if (!fits) {
    return std::unexpected("argument " + std::to_string(index + 1) +
                           " must be an integer in range or null");
  }
  return std::optional<T>(value.get<T>());
}

std::expected<Json, std::string> diag_clean_runner_output(const Json& arguments) {
  auto output = diag_text(arguments, 0);
  if (!output)
    return std::unexpected(output.error());
  auto name = diag_text(arguments, 1);
  if (!name)
    return std::unexpected(name.error());
  return Json(runtime::clean_runner_output(*output, *name));
}

std::expected<Json, std::string> diag_layer_attempts(const Json& arguments) {
  auto runner = diag_text(arguments, 0);
  if (!runner)
    return std::unexpected(runner.error());
  auto size = optional_integer<std::uint64_t>(arguments, 1);
  if (!size)
    return std::unexpected(size.error());
  if (!*size)
    return std::unexpected(std::string("argument 2 must be an integer"));
  auto free_mib = optional_integer<std::uint64_t>(arguments, 2);
  if (!free_mib)
    return std::unexpected(free_mib.error());
  auto layers = optional_integer<std::int32_t>(arguments, 3);
  if (!layers)
    return std::unexpected(layers.error());
  Json list = Json::array();
  for (const runtime::LayerSetting& attempt : runtime::layer_attempts(
           *runner, *size, [&] { return *free_mib; }, *layers)) {
    list.push_back(attempt ? Json(*attempt) : Json(nullptr));
  }
  return list;
}

}  // namespace

std::vector<DiagFunction> runtime_diag_functions() {
  return {
      {"clean_runner_output", diag_clean_runner_output},
      {"layer_attempts", diag_layer_attempts},
  };
}

}  // namespace pennowl::app
