#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pennowl::app {

// Decodes one command's argument object by kind. An absent key and a null value are alike;
// unknown keys are ignored. A rejection reads
// "invalid argument {key} for command {command}: {reason}".
class ArgumentDecoder {
 public:
  ArgumentDecoder(const Json& arguments, std::string_view command);

  template <typename T>
  using Decoded = std::expected<T, std::string>;

  Decoded<std::string> required_text(std::string_view key) const;
  Decoded<std::optional<std::string>> optional_text(std::string_view key) const;
  Decoded<std::vector<std::string>> required_text_list(std::string_view key) const;
  Decoded<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  Decoded<bool> required_flag(std::string_view key) const;
  Decoded<std::optional<bool>> optional_flag(std::string_view key) const;
  Decoded<std::optional<std::int32_t>> optional_i32(std::string_view key) const;
  Decoded<std::uint64_t> required_u64(std::string_view key) const;
  Decoded<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  std::string rejection(std::string_view key, std::string_view reason) const;

  const Json& arguments_;
  std::string command_;
};

}  // namespace pennowl::app
