/*
 * Checks the wire helpers that turn a channel's JSON text into a command call, and a command's
 * result or an event back into JSON text. parse_call reads a whole text, take_call takes the call
 * out of an object already parsed and leaves its other members alone, and parse_arguments reads
 * arguments sent on their own. answer_envelope, put_answer and event_envelope build what goes back
 * to the channel. Every refusal is compared word for word, with the channel's name put into the
 * message.
 */
#include "app/wire.hpp"

#include <gtest/gtest.h>

namespace pennowl::app {
namespace {

// Gives depth opening brackets followed by as many closing ones: depth 3 gives "[[[]]]". The tests
// use it to go past the 512-level limit.
std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(Wire, ReadsCalls) {
  struct Case {
    std::string text;
    std::string command;
    Json arguments;
  };
  // Arguments given as null read as an empty object, and a lone surrogate escape in the command
  // name is read as U+FFFD rather than refused.
  const Case cases[] = {
      {R"({"command":"read_file","args":{"path":"/a.txt"}})", "read_file", {{"path", "/a.txt"}}},
      {R"({"command":"list_models"})", "list_models", Json::object()},
      {R"({"command":"list_models","args":null})", "list_models", Json::object()},
      // Members a channel adds beside the call are left to it.
      {R"({"id":3,"kind":"invoke","command":"x","args":{"n":[1,{"m":2}]}})",
       "x",
       {{"n", {1, {{"m", 2}}}}}},
      {R"({"command":"Stop\ud800"})", "Stop\uFFFD", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // "the line" is the channel's name and only shows up in error texts.
    auto call = parse_call(c.text, "the line");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->command, c.command);
    EXPECT_EQ(call->arguments, c.arguments);
  }
}

// The same fault reads the same on every channel; only the name of what was read differs.
TEST(Wire, RefusesMalformedCallsInOneWording) {
  struct Case {
    std::string text;
    std::string error;  // with "{what}" for the channel's name
  };
  // Both 50,000 levels here and 600 levels further down are well past the 512 allowed. A null
  // command counts the same as a missing one.
  const Case cases[] = {
      {"not json", "{what} is not valid JSON"},
      {"", "{what} is not valid JSON"},
      {"{\"command\":\"x\",\"args\":{\"deep\":" + nested_arrays(50'000) + "}}",
       "{what} is nested deeper than 512 levels"},
      {"[1]", "{what} must be a JSON object"},
      {"\"read_file\"", "{what} must be a JSON object"},
      {"{}", "{what} needs a \"command\" text"},
      {R"({"command":7})", "{what} needs a \"command\" text"},
      {R"({"command":null,"args":{}})", "{what} needs a \"command\" text"},
      {R"({"command":"x","args":[1]})", "the arguments must be a JSON object"},
      {R"({"command":"x","args":"path"})", "the arguments must be a JSON object"},
  };
  for (std::string what : {"the line", "the request", "the message"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(what + ": " + c.text.substr(0, 60));
      auto call = parse_call(c.text, what);
      ASSERT_FALSE(call);
      std::string expected = c.error;
      // The 6 is the length of "{what}", which is swapped for the channel's name before comparing.
      if (auto at = expected.find("{what}"); at != std::string::npos)
        expected.replace(at, 6, what);
      EXPECT_EQ(call.error(), expected);
    }
  }
}

TEST(Wire, TakesTheCallOutOfAnEnvelopeAlreadyRead) {
  Json envelope = {{"id", 1}, {"command", "write_file"}, {"args", {{"content", "text"}}}};
  auto call = take_call(envelope, "the message");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->arguments, Json({{"content", "text"}}));
  // The envelope's own members, such as its id, are still there after the call is taken out.
  EXPECT_EQ(envelope["id"], 1);

  Json not_an_object = Json::array({1});
  auto refused = take_call(not_an_object, "the message");
  ASSERT_FALSE(refused);
  // An envelope that is not an object is refused as having no command text.
  EXPECT_EQ(refused.error(), "the message needs a \"command\" text");
}

TEST(Wire, ReadsArgumentsGivenOnTheirOwn) {
  auto arguments = parse_arguments(R"({"path":"/a"})");
  ASSERT_TRUE(arguments) << arguments.error();
  EXPECT_EQ(*arguments, Json({{"path", "/a"}}));

  const std::pair<std::string, std::string> refusals[] = {
      {"{not json", "the arguments are not valid JSON"},
      {"[1, 2]", "the arguments must be a JSON object"},
      {"null", "the arguments must be a JSON object"},
      {"{\"x\":" + nested_arrays(600) + "}", "the arguments are nested deeper than 512 levels"},
  };
  for (const auto& [text, error] : refusals) {
    auto refused = parse_arguments(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), error);
  }
}

TEST(Wire, WritesAnswersAndEvents) {
  EXPECT_EQ(encode_json(answer_envelope(Json({{"name", "a"}, {"size", 2}}))),
            R"({"ok":{"name":"a","size":2}})");
  // A null result is still written as an ok member.
  EXPECT_EQ(encode_json(answer_envelope(Json(nullptr))), R"({"ok":null})");
  EXPECT_EQ(encode_json(answer_envelope(std::unexpected(std::string("It failed: \"x\"")))),
            R"({"error":"It failed: \"x\""})");

  // A channel's own members stay first.
  Json line = {{"line", 4}};
  // put_answer adds the error after the members the channel already put there.
  put_answer(line, std::unexpected(std::string("command x not found")));
  EXPECT_EQ(encode_json(line), R"({"line":4,"error":"command x not found"})");

  EXPECT_EQ(encode_json(event_envelope("reply_progress", {{"requestId", "r-1"}, {"text", "Hi"}})),
            R"({"event":"reply_progress","payload":{"requestId":"r-1","text":"Hi"}})");
  EXPECT_EQ(encode_json(event_envelope("file-drop-hover", Json::object())),
            R"({"event":"file-drop-hover","payload":{}})");
}

}  // namespace
}  // namespace pennowl::app
