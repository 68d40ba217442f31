#include <gtest/gtest.h>

#include <set>

#include "web/url_diag.hpp"

namespace pennowl::web {
namespace {

std::expected<Json, std::string> call(std::string_view name, const Json& arguments) {
  for (const core::DiagFunction& function : address_diag_functions()) {
    if (function.name == name)
      return function.run(arguments);
  }
  return std::unexpected("no diag function " + std::string(name));
}

TEST(UrlDiag, OffersEachFunctionOnce) {
  std::set<std::string_view> names;
  for (const core::DiagFunction& function : address_diag_functions()) {
    EXPECT_TRUE(names.insert(function.name).second) << function.name;
  }
  EXPECT_EQ(names, (std::set<std::string_view>{"url_parse", "validate_web_address", "address_key",
                                               "is_trusted_site", "is_public_ip",
                                               "extract_web_addresses", "has_ungrounded_numbers"}));
}

TEST(UrlDiag, UrlParseAnswersTheApiFields) {
  auto parsed = call("url_parse", Json::array({"../x?q#h", "http://u:p@Example.org:81/a/b"}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, Json::parse(R"({"href":"http://u:p@example.org:81/x?q#h","protocol":"http:",
      "username":"u","password":"p","host":"example.org:81","hostname":"example.org",
      "port":"81","pathname":"/x","search":"?q","hash":"#h"})"));
  EXPECT_EQ(call("url_parse", Json::array({"x", nullptr})).error(), "failure");
  EXPECT_EQ(call("url_parse", Json::array({"x", "not a base"})).error(), "failure");
  EXPECT_EQ(call("url_parse", Json::array({"https://a.org/"}))->at("href"), "https://a.org/");
}

TEST(UrlDiag, PolicyAndNumberFunctions) {
  EXPECT_EQ(*call("validate_web_address", Json::array({"example.org"})), "https://example.org/");
  EXPECT_EQ(call("validate_web_address", Json::array({"http://10.1.2.3/"})).error(),
            "that is not a public website");
  EXPECT_EQ(*call("address_key", Json::array({"https://Example.org/a/"})), "example.org/a");
  EXPECT_EQ(*call("is_trusted_site", Json::array({"https://en.wikipedia.org/"})), true);
  EXPECT_EQ(*call("is_public_ip", Json::array({"[::ffff:192.168.0.1]"})), false);
  EXPECT_EQ(*call("is_public_ip", Json::array({"100.128.0.1"})), true);
  EXPECT_EQ(call("is_public_ip", Json::array({"example.org"})).error(),
            "that is not an IP address");
  EXPECT_EQ(*call("extract_web_addresses", Json::array({"see example.org/page."})),
            Json::array({"https://example.org/page"}));
  EXPECT_EQ(*call("has_ungrounded_numbers", Json::array({"20%", ""})), true);
  EXPECT_FALSE(call("has_ungrounded_numbers", Json::array({"20%"})).has_value());
  EXPECT_FALSE(call("address_key", Json::array({42})).has_value());
}

}  // namespace
}  // namespace pennowl::web
