#include "core/json.hpp"

#include <fmt/format.h>

namespace pennowl {

namespace {

constexpr std::string_view k_replacement_escape = "\\ufffd";
constexpr std::size_t k_escape_length = 6;  // \uXXXX

// The code unit of a \uXXXX escape at `at`, if there is one.
std::optional<char16_t> unicode_escape_at(std::string_view text, std::size_t at) {
  if (at + k_escape_length > text.size() || text[at] != '\\' || text[at + 1] != 'u')
    return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at + 2; i < at + k_escape_length; ++i) {
    char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return static_cast<char16_t>(value);
}

bool is_high_surrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Where the next lone surrogate escape starts, from `from` on. Every backslash starts an escape
// of its own (outside strings a backslash is invalid anyway), so "\\ud800" is no escape.
std::optional<std::size_t> next_lone_surrogate(std::string_view text, std::size_t from) {
  std::size_t at = text.find('\\', from);
  while (at != std::string_view::npos && at + 1 < text.size()) {
    std::optional<char16_t> unit = unicode_escape_at(text, at);
    if (!unit) {
      at = text.find('\\', at + 2);
      continue;
    }
    if (is_high_surrogate(*unit)) {
      std::optional<char16_t> next = unicode_escape_at(text, at + k_escape_length);
      if (!next || !is_low_surrogate(*next))
        return at;
      at = text.find('\\', at + 2 * k_escape_length);
      continue;
    }
    if (is_low_surrogate(*unit))
      return at;
    at = text.find('\\', at + k_escape_length);
  }
  return std::nullopt;
}

// The text to parse: `text` itself, or a copy of it with the lone surrogates replaced (the
// replacement escape has the same length, so positions in errors stay right).
std::optional<std::string> with_lone_surrogates_replaced(std::string_view text) {
  std::optional<std::size_t> at = next_lone_surrogate(text, 0);
  if (!at)
    return std::nullopt;
  std::string copy(text);
  while (at) {
    copy.replace(*at, k_escape_length, k_replacement_escape);
    at = next_lone_surrogate(copy, *at + k_escape_length);
  }
  return copy;
}

struct Reading {
  Json value;
  bool too_deep = false;
};

// Parses without exceptions. An array or object nested deeper than `max_depth` is left out
// (the parser still walks it, without recursion) and marks the reading too deep.
Reading read_json(std::string_view text, int max_depth) {
  std::optional<std::string> replaced = with_lone_surrogates_replaced(text);
  std::string_view input = replaced ? std::string_view(*replaced) : text;
  Reading reading;
  // `depth` counts the containers around the one that starts.
  auto limit_depth = [&reading, max_depth](int depth, Json::parse_event_t event, Json&) {
    bool starts_container =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (starts_container && depth >= max_depth) {
      reading.too_deep = true;
      return false;
    }
    return true;
  };
  reading.value = Json::parse(input, limit_depth, /*allow_exceptions=*/false);
  return reading;
}

}  // namespace

std::string encode_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  Reading reading = read_json(text, k_max_json_depth);
  if (reading.value.is_discarded())
    return std::unexpected(std::string("not valid JSON"));
  if (reading.too_deep)
    return std::unexpected(fmt::format("nested deeper than {} levels", k_max_json_depth));
  return std::move(reading.value);
}

std::optional<Json> top_level_member(std::string_view text, std::string_view key) {
  Reading reading = read_json(text, 1);
  if (!reading.value.is_object())
    return std::nullopt;
  auto found = reading.value.find(key);
  if (found == reading.value.end() || found->is_discarded() || found->is_structured())
    return std::nullopt;
  return std::move(*found);
}

}  // namespace pennowl
