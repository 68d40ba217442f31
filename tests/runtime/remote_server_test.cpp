// The model server on another computer at the runtime's level: its saved settings, and one
// completion against loopback stand-ins that answer as a well-behaved server or as a broken one.
#include "runtime/remote/remote_server.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "runtime/model_call.hpp"
#include "runtime/runtime.hpp"
#include "temp_folder.hpp"

namespace pennowl::runtime {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TestHttpServer;

constexpr const char* k_key = "sk-owl-7f3a9c";

// Wraps a body as a server-sent event stream, which both completion apis must answer with. The
// status is left at HttpResponse's default.
HttpResponse event_stream(std::string body) {
  HttpResponse response;
  response.content_type = "text/event-stream";
  response.body = std::move(body);
  return response;
}

// Builds a plain JSON answer with an explicit status, used for refusals, error pages and a 200
// that is deliberately not a stream.
HttpResponse json_answer(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.content_type = "application/json";
  response.body = std::move(body);
  return response;
}

// A llama.cpp-style stream: two text events, then a stop event whose timings become the figures,
// so prompt_n 12 gives read_tokens 12 and cache_n 30 gives reused_tokens 30.
const std::string k_llama_stream =
    "data: {\"content\":\"Hello\",\"stop\":false}\n\n"
    "data: {\"content\":\" there.\",\"stop\":false}\n\n"
    "data: {\"content\":\"\",\"stop\":true,\"timings\":{\"prompt_n\":12,\"cache_n\":30,"
    "\"prompt_ms\":1.5,\"predicted_ms\":2.5}}\n\n";

// An OpenAI-style stream that ends in a usage-only event and the [DONE] marker. With 50 prompt
// tokens, 40 of them cached, the expected figures are 10 read and 40 reused.
const std::string k_openai_stream =
    "data: {\"choices\":[{\"index\":0,\"text\":\"Hello\",\"finish_reason\":null}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"text\":\" there.\",\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":50,\"completion_tokens\":3,"
    "\"prompt_tokens_details\":{\"cached_tokens\":40}}}\n\n"
    "data: [DONE]\n\n";

class ModelServerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh loopback server. The ASSERT ends the test here if the server cannot
  // start, so http_ is never used empty.
  void SetUp() override {
    auto started = TestHttpServer::start();
    ASSERT_TRUE(started) << started.error();
    http_ = std::move(*started);
  }

  // The address carries a /proxy prefix, so the tests can check that the completion path is added
  // below it rather than replacing it. The model defaults to empty.
  ModelServer server(CompletionApi api, std::string key = k_key, std::string model = "") const {
    return ModelServer{"http://127.0.0.1:" + std::to_string(http_->port()) + "/proxy", api,
                       std::move(model), std::move(key)};
  }

  // Runs one completion with a fixed prompt and 600 as the count passed through, recording every
  // text the stream callback delivers. Clearing texts_ first keeps each call's record separate
  // when a test calls more than once.
  std::expected<HostReply, std::string> complete(const ModelServer& target,
                                                 ServerLimits limits = {}) {
    texts_.clear();
    return complete_on_server(
        target, "Sam: hi\nDod:", 600, [this](std::string_view text) { texts_.emplace_back(text); },
        cancel_, limits);
  }

  testing::ScopedDataDir data_;
  std::unique_ptr<TestHttpServer> http_;
  // Shared with the stopper thread in AStopEndsTheCallAtOnce, which cancels it while complete() is
  // still waiting.
  platform::CancelSignal cancel_;
  // What the callback received, in order of arrival.
  std::vector<std::string> texts_;
};

TEST_F(ModelServerTest, EachApiStreamsTheTextWithTheKeyAndGivesTheServersFigures) {
  // Both paths are served at once, so each api can succeed only by posting to its own path.
  http_->serve("/proxy/completion", event_stream(k_llama_stream));
  http_->serve("/proxy/v1/completions", event_stream(k_openai_stream));
  struct Case {
    CompletionApi api;
    std::string path;
    CompletionFigures figures;
  };
  // The expected figures follow the streams above. Llama's timings are taken as they are, while
  // the OpenAI read count is prompt_tokens minus cached_tokens, 50 - 40 = 10, with no timings.
  const Case cases[] = {
      {CompletionApi::llama, "/proxy/completion", {12, 30, 1.5, 2.5, 0, ""}},
      {CompletionApi::openai, "/proxy/v1/completions", {10, 40, 0, 0, 0, ""}},
  };
  for (const Case& c : cases) {
    auto reply = complete(server(c.api, k_key, "owl-7b"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "Hello there.");
    // The callback gets the whole text so far rather than each piece: "Hello", then "Hello
    // there.". The final empty stop event adds no third entry.
    EXPECT_EQ(texts_, (std::vector<std::string>{"Hello", "Hello there."}));
    ASSERT_TRUE(reply->figures);
    EXPECT_EQ(reply->figures->read_tokens, c.figures.read_tokens);
    EXPECT_EQ(reply->figures->reused_tokens, c.figures.reused_tokens);
    EXPECT_DOUBLE_EQ(reply->figures->prompt_ms, c.figures.prompt_ms);
    // last_server_figures() must reflect the call just made, so in the second pass it holds 40
    // rather than the first pass's 30.
    ASSERT_TRUE(last_server_figures());
    EXPECT_EQ(last_server_figures()->reused_tokens, c.figures.reused_tokens);

    HttpRequest sent = http_->requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.headers["authorization"], std::string("Bearer ") + k_key);
    Json body = Json::parse(sent.body);
    // The body is compared with server_completion_request built from the same inputs, so the wire
    // format is defined in one place.
    EXPECT_EQ(body, server_completion_request(c.api, "Sam: hi\nDod:", "owl-7b", 600));
  }
}

TEST_F(ModelServerTest, WithoutAKeyNoAuthorizationIsSent) {
  http_->serve("/proxy/completion", event_stream(k_llama_stream));
  ASSERT_TRUE(complete(server(CompletionApi::llama, "")));
  // An empty key drops the header entirely rather than sending "Bearer " with nothing after it.
  EXPECT_EQ(http_->requests().back().headers.count("authorization"), 0u);
}

// Every failure names the server's address, and none shows the key, even when the server
// repeats it.
TEST_F(ModelServerTest, EachFailureSaysWhatWentWrongAtWhichAddress) {
  // address is the full base URL, /proxy included, and every expected message quotes it.
  std::string at = server(CompletionApi::llama).address;
  struct Case {
    CompletionApi api;
    std::string model;
    HttpResponse answer;
    std::string expected;
  };
  // The server echoes the key back in its error message, yet the 401 text below must not quote it.
  std::string echoed_key =
      std::string("{\"error\":{\"message\":\"Invalid API Key ") + k_key + "\"}}";
  const Case cases[] = {
      {CompletionApi::llama, "", json_answer(401, echoed_key),
       "The model server at " + at + " refused the key (HTTP 401). Check the key in Settings."},
      {CompletionApi::openai, "", json_answer(403, "{}"),
       "The model server at " + at + " refused the key (HTTP 403). Check the key in Settings."},
      {CompletionApi::openai, "owl-70b",
       json_answer(404, R"({"object":"error","message":"The model `owl-70b` does not exist.",
                           "type":"NotFoundError","code":404})"),
       "The model server at " + at +
           " does not know the model \"owl-70b\": The model `owl-70b` does not exist."},
      {CompletionApi::llama, "",
       json_answer(404, R"({"error":{"code":404,"message":"File Not Found"}})"),
       "The model server at " + at +
           " has no /completion (File Not Found). Check the address and the kind of server in "
           "Settings."},
      {CompletionApi::llama, "",
       json_answer(500, std::string("{\"error\":{\"message\":\"bad key ") + k_key + "\"}}"),
       "The model server at " + at + " answered with an error (HTTP 500): bad key …"},
      {CompletionApi::llama, "", json_answer(200, R"({"content":"Hello","stop":true})"),
       "The model server at " + at +
           " did not answer as a llama.cpp server does (the answer is not a stream of events). "
           "Check the kind of server in Settings."},
      {CompletionApi::llama, "", event_stream(k_openai_stream),
       "The model server at " + at +
           " did not answer as a llama.cpp server does (the model host sent something that is "
           "not an answer). Check the kind of server in Settings."},
      {CompletionApi::openai, "", event_stream("data: {\"choices\":[{\"text\":\"Hel"),
       "The connection to the model server at " + at + " broke off: the answer broke off"},
      {CompletionApi::openai, "", event_stream("data: {\"choices\":[{\"text\":\"Hel\n\n"),
       "The model server at " + at +
           " did not answer as an OpenAI-compatible server does (the model host sent something "
           "that is not an answer). Check the kind of server in Settings."},
      {CompletionApi::llama, "",
       event_stream("data: {\"content\":\"Hi\"}\n\ndata: {\"error\":{\"message\":\"out of "
                    "memory\"}}\n\n"),
       "The model server at " + at + " reported an error: out of memory"},
  };
  for (const Case& c : cases) {
    // completion_path gives the path the api posts to, and that path is served again for each
    // case, so each case meets its own answer.
    http_->serve(std::string("/proxy") + std::string(completion_path(c.api)), c.answer);
    auto reply = complete(server(c.api, k_key, c.model));
    ASSERT_FALSE(reply) << c.expected;
    EXPECT_EQ(reply.error(), c.expected);
    // Checked for every case, including the two whose answers contain the key. The HTTP 500 case
    // shows the quoted message cut to "bad key …".
    EXPECT_EQ(reply.error().find(k_key), std::string::npos);
  }
}

TEST_F(ModelServerTest, AKeylessRefusalAsksForAKeyAndARedirectIsNotFollowed) {
  http_->serve("/proxy/completion", json_answer(401, "{}"));
  std::string at = server(CompletionApi::llama).address;
  // Without a key, a 401 asks for one instead of saying the key was refused.
  auto keyless = complete(server(CompletionApi::llama, ""));
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error(),
            "The model server at " + at + " asks for a key (HTTP 401). Enter it in Settings.");

  HttpResponse moved = json_answer(302, "");
  // The redirect points to a path that serves a valid stream, so a success here would mean the
  // redirect had been followed.
  moved.headers = {{"Location", "/elsewhere/completion"}};
  http_->serve("/proxy/completion", moved);
  http_->serve("/elsewhere/completion", event_stream(k_llama_stream));
  auto redirected = complete(server(CompletionApi::llama));
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().starts_with("The model server at " + at +
                                             " answered with a redirect (HTTP 302)"))
      << redirected.error();
  // The last recorded request is still the original path, so no second request went to /elsewhere.
  EXPECT_EQ(http_->requests().back().path, "/proxy/completion");
}

TEST_F(ModelServerTest, ADeadPortASilentServerAndAnUntrustedCertificateEndTheCall) {
  // A port with nothing listening, so the connection is refused straight away.
  auto port = testing::unused_port();
  ASSERT_TRUE(port);
  ModelServer dead{"http://127.0.0.1:" + std::to_string(*port), CompletionApi::llama, "", k_key};
  auto refused = complete(dead);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("The model server at " + dead.address +
                                          " could not be reached: "))
      << refused.error();

  auto silent = testing::SilentListener::start();
  ASSERT_TRUE(silent) << silent.error();
  ModelServer hanging{"http://127.0.0.1:" + std::to_string((*silent)->port()),
                      CompletionApi::openai, "", k_key};
  auto started = std::chrono::steady_clock::now();
  // The second limit is the wait allowed between pieces of the answer, here 400 ms, which the
  // message shows as 0.4 seconds. The timing checks require the call to give up after that wait
  // and well before 5 s.
  auto stalled = complete(hanging, ServerLimits{10s, 400ms});
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "The model server at " + hanging.address +
                                 " stopped answering: nothing came for 0.4 seconds.");
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 5s);

  // A certificate that the system's store does not vouch for.
  testing::TemporaryFolder folder;
  // Certificates for localhost that the system store does not vouch for, so the TLS handshake must
  // fail.
  auto certificates = testing::TestCertificates::create(folder.path(), {"localhost"});
  ASSERT_TRUE(certificates) << certificates.error();
  auto https = TestHttpServer::start(&*certificates);
  ASSERT_TRUE(https) << https.error();
  (*https)->serve("/completion", event_stream(k_llama_stream));
  // The host is localhost to match the certificate's name, so the refusal can come only from the
  // missing trust, not from a name mismatch.
  ModelServer untrusted{"https://localhost:" + std::to_string((*https)->port()),
                        CompletionApi::llama, "", k_key};
  auto unverified = complete(untrusted);
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(unverified.error().starts_with("The model server at " + untrusted.address +
                                             " could not be reached: "))
      << unverified.error();
  EXPECT_TRUE((*https)->requests().empty()) << "nothing is sent before the server is trusted";
}

TEST_F(ModelServerTest, AStopEndsTheCallAtOnce) {
  auto silent = testing::SilentListener::start();
  ASSERT_TRUE(silent) << silent.error();
  ModelServer hanging{"http://127.0.0.1:" + std::to_string((*silent)->port()), CompletionApi::llama,
                      "", ""};
  // Cancels after 200 ms while complete() is blocked on a listener that never answers. The call
  // must end with k_stopped_call well under 2 s.
  std::thread stopper([this] {
    std::this_thread::sleep_for(200ms);
    cancel_.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto stopped = complete(hanging);
  auto waited = std::chrono::steady_clock::now() - started;
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), k_stopped_call);
  EXPECT_LT(waited, 2s);
}

// --- The saved settings. ---

ServerChoice choice(std::string address, std::optional<std::string> key,
                    CompletionApi api = CompletionApi::llama) {
  // Uses the llama api by default, and a model padded with spaces that saving trims to "owl-7b".
  return ServerChoice{std::move(address), api, " owl-7b ", std::move(key)};
}

TEST_F(ModelServerTest, TheSavedServerLivesInOnePrivateFileAndKeepsItsKeyOnlyForItsAddress) {
  // Before anything is saved, the read succeeds but holds no server.
  auto none = saved_model_server();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto saved = save_model_server(choice("http://10.0.0.5:8080", std::string(k_key)));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->model, "owl-7b");
  auto file = data_.path() / "model-server.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner may read or write the file, since it holds the key.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  auto read = saved_model_server();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->address, "http://10.0.0.5:8080");
  EXPECT_EQ((*read)->key, k_key);
  EXPECT_EQ((*read)->model, "owl-7b");

  // No key given: the saved one stays with its address, another api or model alike.
  ASSERT_TRUE(
      save_model_server(choice("http://10.0.0.5:8080", std::nullopt, CompletionApi::openai)));
  EXPECT_EQ((*saved_model_server())->key, k_key);
  EXPECT_EQ((*saved_model_server())->api, CompletionApi::openai);
  // A new address never gets the old key.
  auto moved = server_of_choice(choice("http://10.0.0.6:8080", std::nullopt));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->key, "");
  ASSERT_TRUE(save_model_server(choice("http://10.0.0.6:8080", std::nullopt)));
  EXPECT_EQ((*saved_model_server())->key, "");
  // After the move, the file no longer holds the old key anywhere.
  EXPECT_EQ(testing::read_file(file).find(k_key), std::string::npos);

  // forget_model_server returns how many files it removed: 1 the first time, 0 once nothing is
  // left.
  EXPECT_EQ(forget_model_server(), 1u);
  EXPECT_EQ(forget_model_server(), 0u);
  EXPECT_FALSE(*saved_model_server());
}

TEST_F(ModelServerTest, AKeyOrModelThatCannotBeSentIsRefusedAndABrokenFileIsNamed) {
  // Each key breaks a different rule: a space, a CR LF line break that would start a new header, a
  // non-ASCII letter, and a length of 4097, one past the limit.
  for (const std::string& key : {std::string("two words"), std::string("line\r\nX-Evil: 1"),
                                 std::string("clé"), std::string(4097, 'k')}) {
    auto refused = save_model_server(choice("http://10.0.0.5:8080", key));
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error(),
              "The key may hold only visible ASCII characters (no spaces), at most 4096 of them.");
  }
  ServerChoice bad_model = choice("http://10.0.0.5:8080", std::nullopt);
  bad_model.model = "owl\n7b";
  EXPECT_FALSE(save_model_server(bad_model));
  // Nothing was saved in this test, so a refused save leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "model-server.json"));

  for (const std::string& text :
       {std::string("{"), std::string(R"({"address":"file:///etc","api":"llama"})"),
        std::string(R"({"address":"http://x","api":"chat"})")}) {
    // A file that is not JSON, one whose address is not http, and one naming an unknown api must
    // each fail with the same prefix naming the file.
    testing::write_file(data_.path() / "model-server.json", text);
    auto broken = saved_model_server();
    ASSERT_FALSE(broken) << text;
    EXPECT_TRUE(
        broken.error().starts_with("The saved model server (model-server.json) cannot be "
                                   "used: "))
        << broken.error();
  }
}

TEST_F(ModelServerTest, AModelCallGoesToTheSavedServerAndTheStatusNamesIt) {
  http_->serve("/proxy/completion", event_stream(k_llama_stream));
  ModelCall call;
  call.server = server(CompletionApi::llama);
  call.prompt = "Sam: hi\nDod:";
  call.assistant_name = "Dod";
  // The runner path does not exist, so the reply can only have come from the server.
  call.runner = "/nonexistent/llama-completion";
  FreeMemoryCache cache;
  auto reply = call_model(call, nullptr, cache);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "Hello there.");

  // The status is read after saving. The server part shows the saved choice, and last_call keeps
  // the 30 reused tokens from the call above.
  ASSERT_TRUE(save_model_server(choice(call.server->address, std::string(k_key))));
  Json status = to_json(model_status());
  EXPECT_EQ(status["server"]["address"], call.server->address);
  EXPECT_EQ(status["server"]["model"], "owl-7b");
  EXPECT_EQ(status["last_call"]["reused_tokens"], 30);
  // The key is saved but must not appear anywhere in the status.
  EXPECT_EQ(status.dump().find(k_key), std::string::npos);
}

}  // namespace
}  // namespace pennowl::runtime
