/*
 * Tests the diagnostic functions looked up by name. call finds a DiagFunction with
 * find_diag_function and runs it on a JSON array of positional arguments, getting back a JSON
 * answer or an error string. The tests pin the set of names, then check answers and exact error
 * sentences for URL parsing, web-address policy, page and search-result text, agent path
 * resolution and model-runner text helpers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/diag.hpp"
#include "temp_folder.hpp"

namespace pennowl::app {
namespace {

// An unknown name becomes an error string here rather than a null pointer being run.
std::expected<Json, std::string> call(std::string_view name, const Json& arguments) {
  const DiagFunction* function = find_diag_function(name);
  if (function == nullptr)
    return std::unexpected("no diag function " + std::string(name));
  return function->run(arguments);
}

// A false from insert flags a repeated name; the set comparison then catches any missing or extra
// function.
TEST(Diag, OffersEachFunctionOnce) {
  std::set<std::string_view> names;
  for (const DiagFunction& function : diag_functions()) {
    EXPECT_TRUE(names.insert(function.name).second) << function.name;
  }
  EXPECT_EQ(names,
            (std::set<std::string_view>{
                "url_parse", "validate_web_address", "address_key", "is_trusted_site",
                "is_public_ip", "extract_web_addresses", "has_ungrounded_numbers", "page_text",
                "search_results", "clean_model_text", "visible_text", "web_visible_text",
                "clean_runner_output", "layer_attempts", "resolve_agent_path"}));
  EXPECT_EQ(find_diag_function("no_such_function"), nullptr);
}

TEST(Diag, UrlParseAnswersTheApiFields) {
  // The first element is resolved against the second as its base, so "../x?q#h" against "/a/b"
  // gives pathname "/x". The host is lowercased, and port 81 is kept because it is not http's
  // default.
  auto parsed = call("url_parse", Json::array({"../x?q#h", "http://u:p@Example.org:81/a/b"}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, Json::parse(R"({"href":"http://u:p@example.org:81/x?q#h","protocol":"http:",
      "username":"u","password":"p","host":"example.org:81","hostname":"example.org",
      "port":"81","pathname":"/x","search":"?q","hash":"#h"})"));
  // A null base and a base that is not an absolute URL both give the bare error "failure".
  EXPECT_EQ(call("url_parse", Json::array({"x", nullptr})).error(), "failure");
  EXPECT_EQ(call("url_parse", Json::array({"x", "not a base"})).error(), "failure");
  EXPECT_EQ(call("url_parse", Json::array({"https://a.org/"}))->at("href"), "https://a.org/");
}

TEST(Diag, PolicyAndNumberFunctions) {
  EXPECT_EQ(*call("validate_web_address", Json::array({"example.org"})), "https://example.org/");
  EXPECT_EQ(call("validate_web_address", Json::array({"http://10.1.2.3/"})).error(),
            "that is not a public website");
  // address_key lowercases the host and drops the scheme and trailing slash.
  EXPECT_EQ(*call("address_key", Json::array({"https://Example.org/a/"})), "example.org/a");
  EXPECT_EQ(*call("is_trusted_site", Json::array({"https://en.wikipedia.org/"})), true);
  // An IPv4-mapped IPv6 form of a private address is still not public, and a host name is refused
  // outright.
  EXPECT_EQ(*call("is_public_ip", Json::array({"[::ffff:192.168.0.1]"})), false);
  EXPECT_EQ(*call("is_public_ip", Json::array({"100.128.0.1"})), true);
  EXPECT_EQ(call("is_public_ip", Json::array({"example.org"})).error(),
            "that is not an IP address");
  // The sentence's trailing period is dropped from the address, and https is added.
  EXPECT_EQ(*call("extract_web_addresses", Json::array({"see example.org/page."})),
            Json::array({"https://example.org/page"}));
  // With an empty source, "20%" is ungrounded. Leaving the second argument out is an error, not a
  // default.
  EXPECT_EQ(*call("has_ungrounded_numbers", Json::array({"20%", ""})), true);
  EXPECT_FALSE(call("has_ungrounded_numbers", Json::array({"20%"})).has_value());
  EXPECT_FALSE(call("address_key", Json::array({42})).has_value());
}

TEST(Diag, PageTextReadsTheAnswerGivenAsTextOrBase64) {
  // A null content type reads the text as plain, and the answer is prefixed with "Page: " and the
  // normalized address.
  EXPECT_EQ(call("page_text", Json::array({"example.org/a", nullptr, "plain words"})),
            Json("Page: https://example.org/a\nplain words"));
  // "caf\xE9" declared as Latin-1, given as base64 bytes.
  EXPECT_EQ(call("page_text", Json::array({"https://example.org/", "text/plain; charset=latin1",
                                           "Y2Fm6Q==", "base64"})),
            Json("Page: https://example.org/\ncaf\xC3\xA9"));
  // The address policy is applied before the content is looked at.
  EXPECT_EQ(call("page_text", Json::array({"http://10.1.2.3/", "text/html", "x"})),
            std::unexpected(std::string("that is not a public website")));
  EXPECT_EQ(
      call("page_text", Json::array({"https://example.org/", "image/png", "x"})),
      std::unexpected(std::string("that is not a text page (image/png), so I cannot read it")));
  // Argument numbers count from one: "%%" is the third element.
  EXPECT_EQ(call("page_text", Json::array({"https://example.org/", nullptr, "%%", "base64"})),
            std::unexpected(std::string("argument 3 is not valid base64")));
}

TEST(Diag, SearchResultsGivesTheResultTextForAResultsPage) {
  // The page imitates a results page, with result__a titles and result__snippet snippets inside
  // the links div.
  std::string page =
      "<!DOCTYPE html><html><body><div id=\"links\" class=\"results\">\n"
      "<div class=\"result\"><h2 class=\"result__title\"><a rel=\"nofollow\" "
      "class=\"result__a\" href=\"//a.example.org/\">A title</a></h2>\n"
      "<a class=\"result__snippet\" href=\"//a.example.org/\">A snippet</a>\n</div>\n"
      "</div></body></html>";
  // The query is trimmed and inner runs of spaces are collapsed. The protocol-relative link
  // "//a.example.org/" comes back with https.
  EXPECT_EQ(call("search_results", Json::array({"  rain in  Oslo", page})),
            Json("Web search results for \"rain in Oslo\" (via DuckDuckGo):\n1. A title\n"
                 "   A snippet\n   https://a.example.org/"));
  // Both attempts see the same page: a bot check is told apart without any pause.
  EXPECT_EQ(call("search_results", Json::array({"q", "<p>captcha</p>"})),
            std::unexpected(std::string(
                "DuckDuckGo asked for a human check, so I could not search right now")));
  EXPECT_FALSE(call("search_results", Json::array({"q"})).has_value());
}

// Work and Work2 are siblings whose names share a prefix, so the escape check below has to compare
// whole folder names.
TEST(Diag, ResolveAgentPathResolvesLikeTheCompanion) {
  testing::TemporaryFolder root;
  testing::write_file(root / "Work/notes.txt", "notes");
  testing::write_file(root / "Work/sub/x.txt", "x");
  testing::write_file(root / "Work2/a.txt", "a");
  auto at = [&](std::string_view relative) { return (root / relative).string(); };
  auto run = [&](Json arguments) { return call("resolve_agent_path", arguments); };
  EXPECT_EQ(run(Json::array({"notes.txt", Json::array({at("Work")}), nullptr})).value(),
            Json(at("Work/notes.txt")));
  // With Work/sub as the current folder, "../notes.txt" resolves to Work/notes.txt, which is still
  // inside the allowed folder.
  EXPECT_EQ(run(Json::array({"../notes.txt", Json::array({at("Work")}), at("Work/sub")})).value(),
            Json(at("Work/notes.txt")));
  EXPECT_EQ(run(Json::array({"notes.txt", nullptr, nullptr})).error(), "no folder is selected");
  // Reaching into Work2 is refused even though its name begins with "Work".
  EXPECT_FALSE(run(Json::array({"../Work2/a.txt", Json::array({at("Work")}), nullptr})));
  EXPECT_FALSE(run(Json::array({"notes.txt", Json::array({1}), nullptr})));
  EXPECT_FALSE(run(Json::array({1, nullptr, nullptr})));
}

TEST(Diag, AgentAndRuntimeTextFunctions) {
  // The bracketed tag is removed and the trailing space is trimmed.
  EXPECT_EQ(*call("visible_text", Json::array({"Hello [READ_FILE: a.txt]"})), "Hello");
  // The output is cut where a "User:" line begins.
  EXPECT_EQ(*call("clean_runner_output", Json::array({"Hi there\nUser: more", "Dod"})), "Hi there");
  // Only a runner built for graphics cards gets layer settings.
  EXPECT_EQ(*call("layer_attempts", Json::array({"/x/llama-vulkan/runner", 1000, nullptr, 5})),
            Json::array({5, 0}));
  // A CPU runner gets a single attempt with no layer setting, while the graphics runner above
  // tries 5 layers and then 0.
  EXPECT_EQ(*call("layer_attempts", Json::array({"/x/cpu/runner", 1000, nullptr, 5})),
            Json::array({nullptr}));
  // A missing second argument and a negative one are both errors.
  EXPECT_FALSE(call("layer_attempts", Json::array({"/no/runner", nullptr})).has_value());
  EXPECT_FALSE(call("layer_attempts", Json::array({"/no/runner", -1})).has_value());
  EXPECT_FALSE(call("clean_model_text", Json::array({})).has_value());
}

}  // namespace
}  // namespace pennowl::app
