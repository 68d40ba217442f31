/*
 * Checks the wire format used with the model host: the JSON bodies built for each kind of
 * completion request and each api, the splitting of a server-sent event stream into data payloads,
 * the reading of each api's streamed chunks into text, an end mark and figures, and the shortening
 * of error bodies into messages. Each test feeds fixed strings to one free function and compares
 * whole results. A change to any field name, default or fallback text therefore shows up as a
 * mismatch.
 */
#include "runtime/host/protocol.hpp"

#include <gtest/gtest.h>

namespace pennowl::runtime {
namespace {

// Each case sets one CompletionOptions field over the defaults. The first case fixes the baseline:
// slot 0, 600 predicted tokens, the "User:" stop and prompt caching. The other cases then show
// only what their one field adds or changes.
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
  // The chat_parser field is added to every expected body after parsing. Its value is a JSON
  // document stored as a string, and writing it inside each raw literal would need escaping.
  for (const Case& c : cases) {
    Json expected = Json::parse(c.expected);
    expected["chat_parser"] = accept_any_text;
    // Comparing Json values rather than strings makes key order and spacing irrelevant. The
    // streamed literal names the case that failed.
    EXPECT_EQ(completion_request("Sam: hi\nDod:", c.options), expected) << c.expected;
  }
}

// The stream mixes a comment line, a named event with CRLF endings, an event with two data lines,
// an event with only an id, and a trailing event with no blank line after it. Only four payloads
// are expected, so comments, data-less events and the unterminated tail must all give nothing.
TEST(EventStreamParser, GivesTheSameEventsHoweverTheBytesAreCut) {
  const std::string stream =
      ": ping\n\n"
      "data: {\"content\":\"He\"}\n\n"
      "event: note\r\ndata: {\"content\":\"llo\"}\r\n\r\n"
      "data:first\ndata: second\n\n"
      "id: 7\n\n"  // an event without data gives nothing
      "data: {\"stop\":true}\n\n"
      "data: unfinished";
  // The two data lines of one event are joined with a newline, and a single space after "data:" is
  // dropped when present: "data:first" and "data: second" give "first\nsecond".
  const std::vector<std::string> expected{"{\"content\":\"He\"}", "{\"content\":\"llo\"}",
                                          "first\nsecond", "{\"stop\":true}"};
  // Pieces of 1 and 2 bytes cut inside CRLF pairs and the "data:" prefix, while 1000 is longer
  // than the whole stream. The parser must therefore carry partial lines between feed calls, and
  // its output must not depend on where the cuts fall.
  for (size_t piece : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    EventStreamParser parser;
    std::vector<std::string> events;
    for (size_t start = 0; start < stream.size(); start += piece) {
      // feed returns only the payloads that this piece completed, which may be none.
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

  // The final chunk maps cache_n to reused_tokens, prompt_n to read_tokens and predicted_n to
  // generated_tokens. A chunk with no timings object gives no figures at all.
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
  // A timings object whose only field has the wrong type still yields figures, with that count
  // left at zero.
  EXPECT_EQ(odd->figures->reused_tokens, 0);
}

// Errors the server reports against answers of the other api or none at all, for both readers.
TEST(ParseEvent, TellsServerErrorsFromWhatIsNoAnswerOfTheApi) {
  using Kind = EventFault::Kind;
  // Each case pairs the api being read with a payload that must fail, and gives the fault kind and
  // text it must fail with.
  struct Case {
    CompletionApi api;
    std::string data;
    Kind kind;
    std::string expected;
  };
  // Every payload that is not a recognised chunk of the chosen api gets this one fixed text,
  // whatever its bytes were.
  const std::string junk = "the model host sent something that is not an answer";
  // A server error's message is used when present, and a plain string error is used as it is. An
  // error object without a message falls back to a fixed text.
  const Case cases[] = {
      {CompletionApi::llama,
       R"({"error":{"code":400,"message":"the request exceeds the available context size"}})",
       Kind::server_error, "the request exceeds the available context size"},
      {CompletionApi::llama, R"({"error":"plain"})", Kind::server_error, "plain"},
      {CompletionApi::llama, R"({"error":{"code":500}})", Kind::server_error,
       "the model host reported an error"},
      {CompletionApi::llama, "not json", Kind::not_an_answer, junk},
      {CompletionApi::llama, "[1,2]", Kind::not_an_answer, junk},
      {CompletionApi::llama, "[DONE]", Kind::not_an_answer, junk},
      // An OpenAI-compatible chunk is not what llama.cpp's own endpoint sends, and back.
      {CompletionApi::llama, R"({"choices":[{"text":"hi","finish_reason":null}]})",
       Kind::not_an_answer, junk},
      {CompletionApi::openai, R"({"content":"hi","stop":false})", Kind::not_an_answer, junk},
      // A chat endpoint's chunk carries a delta, not text.
      {CompletionApi::openai, R"({"choices":[{"delta":{"content":"hi"}}]})", Kind::not_an_answer,
       junk},
      {CompletionApi::openai, R"({"choices":{"text":"hi"}})", Kind::not_an_answer, junk},
      {CompletionApi::openai, "{", Kind::not_an_answer, junk},
      {CompletionApi::openai, R"({"error":{"message":"The model `x` does not exist."}})",
       Kind::server_error, "The model `x` does not exist."},
  };
  for (const auto& c : cases) {
    auto event = parse_event(c.api, c.data);
    // parse_event returns an expected value, and its error carries the kind and text. Every case
    // here must fail.
    ASSERT_FALSE(event) << c.data;
    EXPECT_EQ(event.error().kind, c.kind) << c.data;
    EXPECT_EQ(event.error().text, c.expected) << c.data;
  }
}

// A text chunk with a null finish_reason is not the end and carries no figures.
TEST(ParseOpenAiEvent, ReadsTextTheEndAndTheFiguresOfUsageOrTimings) {
  auto piece = parse_openai_event(
      R"({"id":"cmpl-1","object":"text_completion","choices":[{"index":0,"text":" me",
          "logprobs":null,"finish_reason":null}]})");
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->content, " me");
  EXPECT_FALSE(piece->last);
  EXPECT_FALSE(piece->figures);

  // Any non-null finish_reason, here "stop", marks the last chunk.
  auto finish = parse_openai_event(R"({"choices":[{"text":"","finish_reason":"stop"}]})");
  ASSERT_TRUE(finish);
  EXPECT_TRUE(finish->last);

  // The usage chunk of a server asked for it has no choices; the cached part was reused.
  auto usage = parse_openai_event(
      R"({"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":9,
          "prompt_tokens_details":{"cached_tokens":100}}})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->content, "");
  ASSERT_TRUE(usage->figures);
  // read_tokens is prompt_tokens less cached_tokens, so 120 - 100 = 20. Usage carries no times, so
  // prompt_ms stays 0.
  EXPECT_EQ(usage->figures->read_tokens, 20);
  EXPECT_EQ(usage->figures->reused_tokens, 100);
  EXPECT_EQ(usage->figures->prompt_ms, 0);

  // llama-server adds its timings, which say more.
  auto timed = parse_openai_event(
      R"({"choices":[{"text":"","finish_reason":"length"}],"usage":{"prompt_tokens":120},
          "timings":{"prompt_n":7,"cache_n":113,"prompt_ms":4.5,"predicted_ms":30.25}})");
  ASSERT_TRUE(timed);
  EXPECT_TRUE(timed->last);
  ASSERT_TRUE(timed->figures);
  // When timings are present they take over from usage. prompt_n 7 and cache_n 113 are used, not
  // anything derived from prompt_tokens 120.
  EXPECT_EQ(timed->figures->read_tokens, 7);
  EXPECT_EQ(timed->figures->reused_tokens, 113);
  EXPECT_DOUBLE_EQ(timed->figures->predicted_ms, 30.25);

  // For this api "[DONE]" ends the stream with no text, while parse_event rejects it when reading
  // the llama api.
  auto done = parse_openai_event("[DONE]");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->last);
  EXPECT_EQ(done->content, "");
}

TEST(ServerCompletionRequest, SpeaksEachApiWithTheSamePromptLimitAndStopText) {
  // The host's own request, on whichever slot the server picks (no "id_slot"), with progress.
  Json llama = server_completion_request(CompletionApi::llama, "Sam: hi\nDod:", "", 600);
  // The chat reader must match the one completion_request adds. It is removed before the rest is
  // compared so that the literal stays readable.
  EXPECT_EQ(llama["chat_parser"], completion_request("x")["chat_parser"]);
  llama.erase("chat_parser");
  EXPECT_EQ(llama, Json::parse(R"({"prompt": "Sam: hi\nDod:", "n_predict": 600, "stop": ["User:"],
                                   "cache_prompt": true, "stream": true, "return_progress": true})"));
  // A non-empty model name goes into "model" for the llama api as well.
  EXPECT_EQ(server_completion_request(CompletionApi::llama, "x", "qwen", 24)["model"], "qwen");
  // The other api takes max_tokens instead of n_predict and gets no cache_prompt. Its
  // include_usage option asks for the final usage chunk that parse_openai_event reads.
  EXPECT_EQ(server_completion_request(CompletionApi::openai, "Sam: hi\nDod:", "qwen", 600),
            Json::parse(R"({"model": "qwen", "prompt": "Sam: hi\nDod:", "max_tokens": 600,
                            "stop": ["User:"], "stream": true,
                            "stream_options": {"include_usage": true}})"));
  // An empty model name leaves "model" out entirely rather than sending an empty string.
  EXPECT_FALSE(server_completion_request(CompletionApi::openai, "x", "", 600).contains("model"));
  EXPECT_EQ(completion_path(CompletionApi::llama), "/completion");
  EXPECT_EQ(completion_path(CompletionApi::openai), "/v1/completions");
}

// A nested error.message or a top-level message wins. Any other body is returned as it stands, cut
// to 200 bytes when longer: 500 'x' bytes give 200.
TEST(ErrorAnswerMessage, PrefersTheHostsMessageOverTheBody) {
  EXPECT_EQ(error_answer_message(R"({"error":{"message":"Loading model"}})"), "Loading model");
  EXPECT_EQ(error_answer_message(
                R"({"object":"error","message":"The model `x` does not exist.","code":404})"),
            "The model `x` does not exist.");
  EXPECT_EQ(error_answer_message("Bad Request"), "Bad Request");
  EXPECT_EQ(error_answer_message(std::string(500, 'x')).size(), 200u);
}

}  // namespace
}  // namespace pennowl::runtime
