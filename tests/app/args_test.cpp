/*
 * Exercises each typed accessor of `ArgumentDecoder` by putting one JSON value under "key",
 * calling the accessor named by the case, and rendering its result as a string to compare with a
 * table. The table covers missing keys, explicit null, wrong types and numeric range edges for
 * text, text lists, flags, 32-bit signed and 64-bit unsigned values. A second test checks that a
 * rejection's message begins with the key and command names.
 */
#include <gtest/gtest.h>

#include "app/args.hpp"

namespace pennowl::app {
namespace {

// Every kind with accepted, absent/null and rejected values. An empty `expected` means the
// value is rejected; "none" means accepted with no value.
struct KindCase {
  const char* kind;
  const char* value;  // JSON text, or nullptr for an absent key
  const char* expected;
};

// Rendering: "" for a rejection, "none" for an optional accessor that accepted no value, otherwise
// the value's JSON dump. For example, optional_text on null gives "none".
std::string decode(const ArgumentDecoder& decoder, std::string_view kind) {
  auto show = [](auto result) -> std::string {
    if (!result)
      return "";
    // Optional accessors yield an expected holding an optional, detected by `has_value` on the
    // inner result; required ones hold the value itself.
    if constexpr (requires { result->has_value(); }) {
      if (!result->has_value())
        return "none";
      return Json(**result).dump();
    } else {
      return Json(*result).dump();
    }
  };
  if (kind == "required_text")
    return show(decoder.required_text("key"));
  if (kind == "optional_text")
    return show(decoder.optional_text("key"));
  if (kind == "required_text_list")
    return show(decoder.required_text_list("key"));
  if (kind == "optional_text_list")
    return show(decoder.optional_text_list("key"));
  if (kind == "required_flag")
    return show(decoder.required_flag("key"));
  if (kind == "optional_flag")
    return show(decoder.optional_flag("key"));
  if (kind == "optional_i32")
    return show(decoder.optional_i32("key"));
  if (kind == "required_u64")
    return show(decoder.required_u64("key"));
  if (kind == "optional_u64")
    return show(decoder.optional_u64("key"));
  // An unknown kind returns "", which would match a rejection case, so `ADD_FAILURE` is what
  // catches a misspelt kind.
  ADD_FAILURE() << "unknown kind " << kind;
  return "";
}

TEST(ArgumentDecoder, EveryKind) {
  // Whole-looking numbers written as floats ("5.0", "1e2") are rejected, and so are numeric
  // strings. Signed 32-bit accepts exactly -2147483648 through 2147483647; unsigned 64-bit accepts
  // up to 18446744073709551615 and rejects -1.
  const KindCase cases[] = {
      {"required_text", "\"hi\"", "\"hi\""},
      {"required_text", "\"\"", "\"\""},
      {"required_text", nullptr, ""},
      {"required_text", "null", ""},
      {"required_text", "5", ""},
      {"optional_text", "\"hi\"", "\"hi\""},
      {"optional_text", nullptr, "none"},
      {"optional_text", "null", "none"},
      {"optional_text", "[]", ""},
      {"required_text_list", "[\"a\",\"b\"]", "[\"a\",\"b\"]"},
      {"required_text_list", "[]", "[]"},
      {"required_text_list", nullptr, ""},
      {"required_text_list", "[\"a\",1]", ""},
      {"optional_text_list", nullptr, "none"},
      {"optional_text_list", "null", "none"},
      {"optional_text_list", "[\"a\",3]", ""},
      {"optional_text_list", "[null]", ""},
      {"optional_text_list", "\"a\"", ""},
      {"required_flag", "true", "true"},
      {"required_flag", "false", "false"},
      {"required_flag", nullptr, ""},
      {"required_flag", "0", ""},
      {"optional_flag", "false", "false"},
      {"optional_flag", "null", "none"},
      {"optional_flag", "\"true\"", ""},
      {"optional_i32", "12", "12"},
      {"optional_i32", "-2147483648", "-2147483648"},
      {"optional_i32", "2147483647", "2147483647"},
      {"optional_i32", "2147483648", ""},
      {"optional_i32", "4294967296", ""},
      {"optional_i32", "2.5", ""},
      {"optional_i32", "5.0", ""},
      {"optional_i32", "1e2", ""},
      {"optional_i32", "\"5\"", ""},
      {"optional_i32", nullptr, "none"},
      {"optional_i32", "null", "none"},
      {"required_u64", "0", "0"},
      {"required_u64", "18446744073709551615", "18446744073709551615"},
      {"required_u64", "18446744073709551616", ""},
      {"required_u64", "-1", ""},
      {"required_u64", "\"5\"", ""},
      {"required_u64", "5.0", ""},
      {"required_u64", nullptr, ""},
      {"required_u64", "null", ""},
      {"optional_u64", "0", "0"},
      {"optional_u64", "18446744073709551615", "18446744073709551615"},
      {"optional_u64", "-1", ""},
      {"optional_u64", "2.5", ""},
      {"optional_u64", "\"5\"", ""},
      {"optional_u64", nullptr, "none"},
      {"optional_u64", "null", "none"},
  };
  for (const KindCase& c : cases) {
    Json arguments = Json::object();
    // A second key is present so that a decoder reading the wrong key, or the whole object, would
    // fail.
    arguments["other"] = 1;
    // nullptr leaves "key" out entirely, which differs from the explicit JSON null that "null"
    // parses to.
    if (c.value != nullptr)
      arguments["key"] = Json::parse(c.value);
    ArgumentDecoder decoder(arguments, "some_command");
    EXPECT_EQ(decode(decoder, c.kind), c.expected)
        << c.kind << " with " << (c.value ? c.value : "(absent)");
  }
}

TEST(ArgumentDecoder, RejectionNamesKeyAndCommand) {
  Json arguments = Json::parse(R"({"gpuLayers": 2.5})");
  auto result = ArgumentDecoder(arguments, "ask_agent").optional_i32("gpuLayers");
  ASSERT_FALSE(result);
  // `rfind` at position 0 returns 0 only when the error starts with this prefix.
  EXPECT_EQ(result.error().rfind("invalid argument gpuLayers for command ask_agent: ", 0), 0u)
      << result.error();
}

}  // namespace
}  // namespace pennowl::app
