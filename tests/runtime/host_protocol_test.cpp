#include "runtime/host_protocol.hpp"

#include <gtest/gtest.h>

namespace pennowl::runtime {
namespace {

TEST(CompletionRequest, AsksForTheRunnersFixedSettingsWithPromptReuse) {
  struct Case {
    CompletionOptions options;
    const char* expected;
  };
  const Case cases[] = {
      {{}, R"({"prompt": "Sam: hi\nDod:", "n_predict": 600, "stop": ["User:"],
               "cache_prompt": true, "id_slot": 0, "stream": true})"},
      {{.slot = HostSlot::tasks}, R"({"prompt": "Sam: hi\nDod:", "n_predict": 600,
               "stop": ["User:"], "cache_prompt": true, "id_slot": 1, "stream": true})"},
      // Exact: no chunk of the previous reading is shifted into place.
      {{.exact = true}, R"({"prompt": "Sam: hi\nDod:", "n_predict": 600, "stop": ["User:"],
               "cache_prompt": true, "id_slot": 0, "n_cache_reuse": 0, "stream": true})"},
      // A read-ahead reads the prompt only.
      {{.read_only = true}, R"({"prompt": "Sam: hi\nDod:", "n_predict": 0, "stop": ["User:"],
               "cache_prompt": true, "id_slot": 0, "stream": true})"},
  };
  // Every request brings a chat reader that takes the text as it is, whatever bytes it holds.
  const char* accept_any_text = R"({"parsers":[{"type":"epsilon"}],"rules":{},"root":0})";
  for (const Case& c : cases) {
    Json expected = Json::parse(c.expected);
    expected["chat_parser"] = accept_any_text;
    EXPECT_EQ(completion_request("Sam: hi\nDod:", c.options), expected) << c.expected;
  }
}

TEST(EventStreamParser, GivesTheSameEventsHoweverTheBytesAreCut) {
  const std::string stream =
      ": ping\n\n"
      "data: {\"content\":\"He\"}\n\n"
      "event: note\r\ndata: {\"content\":\"llo\"}\r\n\r\n"
      "data:first\ndata: second\n\n"
      "id: 7\n\n"  // an event without data gives nothing
      "data: {\"stop\":true}\n\n"
      "data: unfinished";
  const std::vector<std::string> expected{"{\"content\":\"He\"}", "{\"content\":\"llo\"}",
                                          "first\nsecond", "{\"stop\":true}"};
  for (size_t piece : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    EventStreamParser parser;
    std::vector<std::string> events;
    for (size_t start = 0; start < stream.size(); start += piece) {
      for (std::string& data : parser.feed(std::string_view(stream).substr(start, piece)))
        events.push_back(std::move(data));
    }
    EXPECT_EQ(events, expected) << "pieces of " << piece;
  }
}

TEST(ParseCompletionEvent, ReadsTextLastMarkAndFigures) {
  auto piece = parse_completion_event(R"({"index":0,"content":" me","stop":false})");
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->content, " me");
  EXPECT_FALSE(piece->last);
  EXPECT_FALSE(piece->figures);

  auto last = parse_completion_event(
      R"({"content":"","stop":true,"stop_type":"eos","timings":{"cache_n":14,"prompt_n":9,
          "prompt_ms":3.3,"predicted_n":19,"predicted_ms":10.2}})");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->last);
  ASSERT_TRUE(last->figures);
  EXPECT_EQ(last->figures->reused_tokens, 14);
  EXPECT_EQ(last->figures->read_tokens, 9);
  EXPECT_DOUBLE_EQ(last->figures->prompt_ms, 3.3);
  EXPECT_DOUBLE_EQ(last->figures->predicted_ms, 10.2);
  EXPECT_EQ(last->figures->generated_tokens, 19);

  // Fields of the wrong type are ignored rather than thrown on.
  auto odd = parse_completion_event(R"({"content":5,"stop":"yes","timings":{"cache_n":"x"}})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->content, "");
  EXPECT_FALSE(odd->last);
  EXPECT_EQ(odd->figures->reused_tokens, 0);
}

TEST(ParseCompletionEvent, TurnsErrorsAndJunkIntoTheirMessage) {
  struct Case {
    std::string data;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"error":{"code":400,"message":"the request exceeds the available context size"}})",
       "the request exceeds the available context size"},
      {R"({"error":"plain"})", "plain"},
      {R"({"error":{"code":500}})", "the model host reported an error"},
      {"not json", "the model host sent something that is not an answer"},
      {"[1,2]", "the model host sent something that is not an answer"},
  };
  for (const auto& c : cases) {
    auto event = parse_completion_event(c.data);
    ASSERT_FALSE(event) << c.data;
    EXPECT_EQ(event.error(), c.expected) << c.data;
  }
}

TEST(ErrorAnswerMessage, PrefersTheHostsMessageOverTheBody) {
  EXPECT_EQ(error_answer_message(R"({"error":{"message":"Loading model"}})"), "Loading model");
  EXPECT_EQ(error_answer_message("Bad Request"), "Bad Request");
  EXPECT_EQ(error_answer_message(std::string(500, 'x')).size(), 200u);
}

}  // namespace
}  // namespace pennowl::runtime
