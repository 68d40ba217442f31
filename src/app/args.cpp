/*
 * Reads typed values out of one command's JSON argument object. Each accessor first goes through
 * find, which treats a missing key, a null value and a non-object argument alike as "absent". It
 * then checks the kind and returns either the value or a message built by rejection. A required
 * accessor turns "absent" into the k_missing reason, while an optional one turns it into an empty
 * optional.
 */
#include "app/args.hpp"

#include <limits>

#include <fmt/format.h>

namespace pennowl::app {

namespace {

constexpr std::string_view k_missing = "a value is required";
constexpr std::string_view k_not_text = "expected a string";
constexpr std::string_view k_not_flag = "expected true or false";
constexpr std::string_view k_not_list = "expected a list of strings";
constexpr std::string_view k_not_i32 = "expected a whole number from -2147483648 to 2147483647";
constexpr std::string_view k_not_u64 = "expected a whole number from 0 to 18446744073709551615";

// Converts a JSON array of strings into a vector. A single non-string element, such as ["a", 1],
// rejects the whole list instead of skipping that element, and an empty array gives an empty
// vector.
std::optional<std::vector<std::string>> as_text_list(const Json& value) {
  if (!value.is_array())
    return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_string())
      return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace

ArgumentDecoder::ArgumentDecoder(const Json& arguments, std::string_view command)
    : arguments_(arguments), command_(command) {}

// Any argument value that is not an object, such as an array or a number, makes every key look
// absent. Required keys then report "a value is required" and optional ones come back empty.
const Json* ArgumentDecoder::find(std::string_view key) const {
  if (!arguments_.is_object())
    return nullptr;
  auto found = arguments_.find(key);
  // A null value counts as not given, so {"x": null} decodes exactly like {}.
  if (found == arguments_.end() || found->is_null())
    return nullptr;
  return &*found;
}

std::string ArgumentDecoder::rejection(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid argument {} for command {}: {}", key, command_, reason);
}

auto ArgumentDecoder::required_text(std::string_view key) const -> Decoded<std::string> {
  const Json* value = find(key);
  if (value == nullptr)
    return std::unexpected(rejection(key, k_missing));
  if (!value->is_string())
    return std::unexpected(rejection(key, k_not_text));
  return value->get<std::string>();
}

auto ArgumentDecoder::optional_text(std::string_view key) const
    -> Decoded<std::optional<std::string>> {
  const Json* value = find(key);
  if (value == nullptr)
    return std::optional<std::string>();
  if (!value->is_string())
    return std::unexpected(rejection(key, k_not_text));
  return value->get<std::string>();
}

auto ArgumentDecoder::required_text_list(std::string_view key) const
    -> Decoded<std::vector<std::string>> {
  const Json* value = find(key);
  if (value == nullptr)
    return std::unexpected(rejection(key, k_missing));
  auto texts = as_text_list(*value);
  if (!texts)
    return std::unexpected(rejection(key, k_not_list));
  return std::move(*texts);
}

auto ArgumentDecoder::optional_text_list(std::string_view key) const
    -> Decoded<std::optional<std::vector<std::string>>> {
  const Json* value = find(key);
  if (value == nullptr)
    return std::optional<std::vector<std::string>>();
  auto texts = as_text_list(*value);
  if (!texts)
    return std::unexpected(rejection(key, k_not_list));
  return texts;
}

auto ArgumentDecoder::required_flag(std::string_view key) const -> Decoded<bool> {
  const Json* value = find(key);
  if (value == nullptr)
    return std::unexpected(rejection(key, k_missing));
  if (!value->is_boolean())
    return std::unexpected(rejection(key, k_not_flag));
  return value->get<bool>();
}

auto ArgumentDecoder::optional_flag(std::string_view key) const -> Decoded<std::optional<bool>> {
  const Json* value = find(key);
  if (value == nullptr)
    return std::optional<bool>();
  if (!value->is_boolean())
    return std::unexpected(rejection(key, k_not_flag));
  return value->get<bool>();
}

// A number is integral only as the parser read it: 5.0 and 1e2 arrive as floating point and
// are rejected.
auto ArgumentDecoder::optional_i32(std::string_view key) const
    -> Decoded<std::optional<std::int32_t>> {
  const Json* value = find(key);
  if (value == nullptr)
    return std::optional<std::int32_t>();
  // Unsigned values are checked only against the upper bound. For example, 3000000000 exceeds
  // 2147483647, skips the return and falls through to the rejection.
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return static_cast<std::int32_t>(number);
    }
  } else if (value->is_number_integer()) {
    // Signed values need both bounds. -5 is within them and is returned, while -3000000000 is
    // below -2147483648 and is rejected.
    auto number = value->get<std::int64_t>();
    if (number >= std::numeric_limits<std::int32_t>::min() &&
        number <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(number);
    }
  }
  return std::unexpected(rejection(key, k_not_i32));
}

// Reuses optional_u64, so a present value of the wrong kind keeps its own rejection text, and only
// absence becomes "a value is required".
auto ArgumentDecoder::required_u64(std::string_view key) const -> Decoded<std::uint64_t> {
  auto value = optional_u64(key);
  if (!value)
    return std::unexpected(value.error());
  if (!*value)
    return std::unexpected(rejection(key, k_missing));
  return **value;
}

auto ArgumentDecoder::optional_u64(std::string_view key) const
    -> Decoded<std::optional<std::uint64_t>> {
  const Json* value = find(key);
  if (value == nullptr)
    return std::optional<std::uint64_t>();
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>();
  // A signed integer is accepted only when it is not negative: 7 becomes 7u, and -1 gets the
  // k_not_u64 rejection.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::unexpected(rejection(key, k_not_u64));
}

}  // namespace pennowl::app
