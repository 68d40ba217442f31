// The page's model commands against a process that keeps the model loaded: the real llama-server
// and runner, the scripted test models, and the command table as the page reaches it.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/executor.hpp"
#include "doubles.hpp"
#include "real_runtime.hpp"
#include "runtime/host/model_host.hpp"
#include "runtime/runtime.hpp"
#include "temp_folder.hpp"
#include "timed_dispatch.hpp"

namespace pennowl::app {
namespace {

using namespace std::chrono_literals;
using testing::RealRuntime;
using testing::RecordingSink;

using Answer = TimedAnswer;

class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RealRuntime::find();
    if (!runtime_.has_programs())
      GTEST_SKIP() << "the runner and host are not built; run scripts/build-runner";
    ASSERT_TRUE(runtime_.has_models()) << "run scripts/make-test-model (and --looping)";
    runtime::enable_model_host();
  }
  void TearDown() override { runtime::unload_model(); }

  std::future<Answer> send(std::string_view name, Json arguments) {
    return dispatch_timed(name, std::move(arguments), main_, sink_);
  }
  CommandResult call(std::string_view name, Json arguments = Json::object()) {
    return send(name, std::move(arguments)).get().result;
  }

  Json ask(const std::filesystem::path& model, const std::string& id) const {
    return {{"prompt", "Sam: tell me a story\nDod:"},
            {"modelPath", model.string()},
            {"llamaPath", runtime_.runner.string()},
            {"webEnabled", false},
            {"requestId", id}};
  }

  // Sends a request with nobody to take its answer or its events (the page went away), and
  // gives the chat's lines once it holds `count` of them, or after a minute.
  Json lines_once_kept(const Json& arguments, const std::string& chat, size_t count) {
    dispatch("ask_agent", arguments, main_, std::make_shared<core::NullEventSink>(),
             [](CommandResult) {});
    Json lines;
    for (int i = 0; i < 3000 && lines.size() < count; ++i) {
      std::this_thread::sleep_for(20ms);
      lines = (*call("open_chat", {{"id", chat}}))["lines"];
    }
    return lines;
  }

  bool eventually_unloaded() {
    for (int i = 0; i < 500; ++i) {
      if ((*call("model_status"))["state"] == "not_loaded")
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  RealRuntime runtime_;
  testing::ScopedDataDir data_dir_;
  SerialExecutor main_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(HostCommands, StopEndsTheReplyAtOnceAndTheHostAnswersTheNext) {
  for (std::string id : {"first", "second"}) {
    auto pending = send("ask_agent", ask(runtime_.looping_model, id));
    ASSERT_TRUE(sink_->wait_for_request_event("reply_progress", id));
    // Two stops at once: both are taken, the request ends once.
    auto stop = send("stop_reply", Json{{"requestId", id}});
    auto again = send("stop_reply", Json{{"requestId", id}});
    auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_EQ(pending.wait_for(1s), std::future_status::ready) << "the stop took over a second";
    Answer answer = pending.get();
    EXPECT_LT(answer.at - stopped_at, 1s);
    EXPECT_TRUE(stop.get().result);
    again.get();  // either stopped it too or found it finished: never hangs
    ASSERT_TRUE(answer.result) << answer.result.error();
    std::string text = answer.result->get<std::string>();
    EXPECT_TRUE(text.starts_with("Once")) << text;
    EXPECT_TRUE(text.ends_with("\n\n(stopped)")) << text;

    Json status = *call("model_status");
    EXPECT_EQ(status["state"], "loaded");
    EXPECT_EQ(status["model"], "scripted-looping.gguf");
    EXPECT_GT(status["resident_bytes"].get<std::uint64_t>(), 1u << 20);
  }
  int loads = 0;
  for (const Json& status : sink_->payloads("model_status")) loads += status["state"] == "loading";
  EXPECT_EQ(loads, 1) << "the second reply used the host that stayed loaded";

  auto finished = call("stop_reply", Json{{"requestId", "second"}});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(),
            "No reply with that id is being written; it may have finished already.");
  EXPECT_EQ(*call("unload_model"), Json(nullptr));
  EXPECT_TRUE(eventually_unloaded());
  bool told = false;
  for (int i = 0; i < 250 && !told; ++i) {
    told = sink_->payloads("model_status").back()["state"] == "not_loaded";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(told) << "the page hears of the unload";
}

// The core keeps both lines of a chat request itself: the person's before the model runs, the
// reply with the figures of its model calls before the answer goes back.
TEST_F(HostCommands, AReplyInAChatIsKeptWithItsFigures) {
  std::string chat = (*call("new_chat"))["id"];
  Json arguments = ask(runtime_.tiny_model, "kept");
  arguments["chatId"] = chat;
  arguments["chatLine"] = "tell me a story";
  auto reply = call("ask_agent", arguments);
  ASSERT_TRUE(reply) << reply.error();

  auto opened = call("open_chat", {{"id", chat}});
  ASSERT_TRUE(opened) << opened.error();
  const Json& lines = (*opened)["lines"];
  ASSERT_EQ(lines.size(), 2u) << opened->dump();
  EXPECT_EQ(lines[0]["role"], "user");
  EXPECT_EQ(lines[0]["text"], "tell me a story");
  EXPECT_EQ(lines[1]["role"], "assistant");
  EXPECT_EQ(lines[1]["text"], *reply);
  ASSERT_TRUE(lines[1]["calls"].is_array());
  ASSERT_FALSE(lines[1]["calls"].empty());
  const Json& first_call = lines[1]["calls"][0];
  EXPECT_EQ(first_call["requestId"], "kept");
  EXPECT_EQ(first_call["index"], 0);
  EXPECT_GT(first_call["read_tokens"].get<int>() + first_call["reused_tokens"].get<int>(), 0);
  EXPECT_GT(first_call["generated_tokens"], 0);
  std::vector<Json> updates = sink_->payloads("chat_updated");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], Json({{"id", chat}}));
}

// A task run (the heartbeat's, or one started in the Tasks view) has no line of the person's:
// its reply alone is kept, with its figures, whether or not anybody waits for the answer.
TEST_F(HostCommands, ATaskRunsReplyIsKeptAloneWithItsFigures) {
  std::string chat = (*call("new_chat"))["id"];
  ASSERT_TRUE(call("add_chat_line", {{"id", chat}, {"role", "system"}, {"text", "🚀 working"}}));
  Json arguments = ask(runtime_.tiny_model, "task-run");
  arguments["purpose"] = "task";
  arguments["chatId"] = chat;
  Json lines = lines_once_kept(arguments, chat, 2);
  ASSERT_EQ(lines.size(), 2u) << lines.dump();
  EXPECT_EQ(lines[0]["role"], "system");
  EXPECT_EQ(lines[1]["role"], "assistant");
  EXPECT_FALSE(lines[1]["text"].get<std::string>().empty());
  ASSERT_TRUE(lines[1]["calls"].is_array()) << lines.dump();
  ASSERT_FALSE(lines[1]["calls"].empty());
  EXPECT_EQ(lines[1]["calls"][0]["requestId"], "task-run");
}

// The page went away while the reply was written (a reload, a closed window): nobody takes the
// answer or the events, and the reply is in the chat all the same.
TEST_F(HostCommands, AReplyNobodyWaitsForIsStillKept) {
  std::string chat = (*call("new_chat"))["id"];
  Json arguments = ask(runtime_.tiny_model, "unwatched");
  arguments["chatId"] = chat;
  arguments["chatLine"] = "are you there?";
  Json lines = lines_once_kept(arguments, chat, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["role"], "assistant");
  EXPECT_FALSE(lines[1]["text"].get<std::string>().empty());
}

TEST_F(HostCommands, RemovingTheLoadedModelOrAResetUnloadsIt) {
  auto library = data_dir_.path() / "models";
  std::filesystem::create_directories(library);
  std::filesystem::copy_file(runtime_.tiny_model, library / "tiny.gguf");

  auto reply = call("ask_agent", ask(library / "tiny.gguf", "one"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*call("model_status"))["state"], "loaded");
  ASSERT_TRUE(call("remove_model", Json{{"name", "tiny.gguf"}}));
  EXPECT_TRUE(eventually_unloaded());

  reply = call("ask_agent", ask(runtime_.tiny_model, "two"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*call("model_status"))["state"], "loaded");
  ASSERT_TRUE(call("factory_reset", Json{{"deleteModels", false}}));
  EXPECT_TRUE(eventually_unloaded());
}

}  // namespace
}  // namespace pennowl::app
