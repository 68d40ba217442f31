#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"

// `pennowl diag FUNCTION`: the pure functions of every subsystem, reachable one JSON argument
// list at a time. Each subsystem's functions are one table (`diag_*.cpp`) of rows made by
// `diag_function`, which reads the JSON arguments as the function's own parameter types.
namespace pennowl::app {

// One pure function: takes the JSON array of arguments, answers a JSON value or an error text.
// A wrong argument list is an error text too.
struct DiagFunction {
  std::string_view name;
  std::function<std::expected<Json, std::string>(const Json& arguments)> run;
};

// Every function, each name once.
const std::vector<DiagFunction>& diag_functions();
// The function of that name in `functions`, or null.
const DiagFunction* find_diag_function(
    std::string_view name, const std::vector<DiagFunction>& functions = diag_functions());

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

// Argument `index` as an integer within the range of T; null or absent gives none.
template <std::integral T>
std::expected<std::optional<T>, std::string> diag_optional_integer(const Json& arguments,
                                                                   size_t index) {
  if (!arguments.is_array() || index >= arguments.size() || arguments[index].is_null())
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
  if (!fits)
    return std::unexpected(
        fmt::format("argument {} must be an integer in range or null", index + 1));
  return std::optional<T>(value.get<T>());
}

namespace diag_detail {

// How an argument of each parameter type is read from the list.
template <typename T>
struct Argument;

template <>
struct Argument<std::string> {
  static auto read(const Json& arguments, size_t index) { return diag_text(arguments, index); }
};
template <>
struct Argument<std::string_view> : Argument<std::string> {};
template <>
struct Argument<std::optional<std::string>> {
  static auto read(const Json& arguments, size_t index) {
    return diag_optional_text(arguments, index);
  }
};
template <>
struct Argument<std::optional<std::vector<std::string>>> {
  static auto read(const Json& arguments, size_t index) {
    return diag_optional_text_list(arguments, index);
  }
};
template <std::integral T>
struct Argument<std::optional<T>> {
  static auto read(const Json& arguments, size_t index) {
    return diag_optional_integer<T>(arguments, index);
  }
};
template <std::integral T>
struct Argument<T> {
  static std::expected<T, std::string> read(const Json& arguments, size_t index) {
    auto number = diag_optional_integer<T>(arguments, index);
    if (!number)
      return std::unexpected(std::move(number.error()));
    if (!*number)
      return std::unexpected(fmt::format("argument {} must be an integer", index + 1));
    return **number;
  }
};

template <typename Parameter>
using ArgumentOf = Argument<std::remove_cvref_t<Parameter>>;

// Keeps the first error of the arguments read.
template <typename T>
bool readable(const std::expected<T, std::string>& argument, std::string& error) {
  if (!argument)
    error = argument.error();
  return argument.has_value();
}

template <typename T>
std::expected<Json, std::string> answer(T&& value) {
  return Json(std::forward<T>(value));
}
template <typename T>
std::expected<Json, std::string> answer(std::expected<T, std::string>&& value) {
  if (!value)
    return std::unexpected(std::move(value.error()));
  return Json(std::move(*value));
}

template <typename Result, typename... Parameters, size_t... Index>
std::expected<Json, std::string> call_with(Result (*operation)(Parameters...),
                                           const Json& arguments, std::index_sequence<Index...>) {
  std::tuple<decltype(ArgumentOf<Parameters>::read(arguments, 0))...> read{
      ArgumentOf<Parameters>::read(arguments, Index)...};
  std::string error;
  if (!(... && readable(std::get<Index>(read), error)))
    return std::unexpected(std::move(error));
  return answer(operation(*std::get<Index>(read)...));
}

}  // namespace diag_detail

// A row of a diag table: the function, its JSON arguments read in order as its parameters (the
// first argument that does not fit is the error), and its result (a value, or a value or an
// error text) as the answer.
template <typename Result, typename... Parameters>
DiagFunction diag_function(std::string_view name, Result (*operation)(Parameters...)) {
  return {name, [operation](const Json& arguments) {
            return diag_detail::call_with(operation, arguments,
                                          std::index_sequence_for<Parameters...>());
          }};
}

}  // namespace pennowl::app
