// A chat request's reply as it is written, and stopping it, with the stand-in runner.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/loop.hpp"
#include "agent_test_support.hpp"
#include "fake_runner_setup.hpp"
#include "memory/memory.hpp"
#include "temp_folder.hpp"

namespace pennowl::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pennowl::testing::FakeRunnerSetup;
using pennowl::testing::ScopedDataDir;
using pennowl::testing::SteppedClock;
using pennowl::testing::TemporaryFolder;
using pennowl::testing::write_file;
using testing::OfflineServices;
using testing::RecordingSink;

// Waits until the sink has an event of that name, for at most ten seconds.
bool wait_for_event(const RecordingSink& sink, std::string_view name) {
  // The 1000 polls, 10 ms apart, make up the ten seconds; a false result means the event never
  // came, and every caller asserts on it.
  for (int i = 0; i < 1000; ++i) {
    if (!sink.payloads(name).empty())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Each reading of the clock moves it on by a whole interval, so no progress event is held back.
class SteppingServices : public OfflineServices {
 public:
  // The agent reads time through this override, so the stepping clock replaces the offline one for
  // any test that passes these services.
  platform::Clock& clock() override { return clock_; }

 private:
  // Starts from a default-constructed TimePoint, with a step of 50 ms.
  SteppedClock clock_{platform::TimePoint{}, 50ms};
};

// Each test gets a fresh data folder, fake runner, work folder and event sink. `model_` is built
// from `work_`, so it must stay declared after it.
class ReplyStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Persona names are reached through a function shared by every test, so they are reset to keep
    // one test's names out of the next.
    memory::persona_names().reset();
    write_file(model_, "not really a model");
    // This is the file that the first call's READ_FILE tag reads, inside the only allowed folder.
    write_file(work_ / "a.txt", "alpha content");
  }

  // The request id is what `stop_reply` matches on; nullopt gives a request with no id, which only
  // an id-less stop reaches.
  AskAgentRequest request(std::optional<std::string> id) {
    AskAgentRequest request;
    request.prompt = "you: hello\nDod:";
    request.model_path = model_.string();
    request.llama_path = runner_.cpu_program().string();
    request.allowed_folders = std::vector<std::string>{work_.path().string()};
    request.request_id = std::move(id);
    return request;
  }

  // Starts the request on a thread of its own, as the command table does.
  std::future<std::expected<std::string, std::string>> start(AskAgentRequest r,
                                                             AgentServices& services) {
    // `std::launch::async` forces a real thread, so the test thread can call `stop_reply` while
    // `ask_agent` blocks. `services` is captured by reference and must outlive the future.
    return std::async(std::launch::async,
                      [this, r, &services] { return ask_agent(r, events_, services); });
  }

  // Progress events carry the reply so far, not only the newest part, so each text includes the
  // ones before it.
  std::vector<std::string> progress_texts(const std::string& id) const {
    std::vector<std::string> texts;
    for (const Json& payload : events_.payloads("reply_progress")) {
      EXPECT_EQ(payload["requestId"], id);
      texts.push_back(payload["text"].get<std::string>());
    }
    return texts;
  }

  ScopedDataDir data_;
  FakeRunnerSetup runner_;
  TemporaryFolder work_;
  std::filesystem::path model_ = work_ / "tiny.gguf";
  RecordingSink events_;
  OfflineServices services_;
};

TEST_F(ReplyStream, ProgressShowsEachCallsPartBeforeTheAnswer) {
  runner_.set_rules(json::array({{{"call", 1}, {"stdout", "Let me look. [READ_FILE: a.txt]"}},
                                 {{"call", 2}, {"stdout", "It says alpha. [THOUGHT: noted]"}}}));
  // Without the stepping clock, the second progress update could be held back and `texts` would
  // have one entry.
  SteppingServices services;
  auto reply = ask_agent(request(std::string("r1")), events_, services);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "Let me look.\n\nIt says alpha.");
  auto texts = progress_texts("r1");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Let me look.");
  EXPECT_EQ(texts[1], "Let me look.\n\nIt says alpha.");
  // The first call's part was on screen while its tag ran.
  auto events = events_.events();
  // Progress for call 1 is emitted before its READ_FILE tag runs and reports file activity.
  EXPECT_EQ(events[0].name, "reply_progress");
  EXPECT_EQ(events[1].name, "file_activity");
}

TEST_F(ReplyStream, StopInAModelCallAnswersWithTheTextShownAndSavesNoNote) {
  // A rule with no call number; the 30 s sleep after printing keeps the request inside the model
  // call until it is stopped.
  runner_.set_rules(json::array(
      {{{"stdout", "Sure thing. [THOUGHT: a private note]"}, {"sleep_after_ms", 30000}}}));
  auto pending = start(request(std::string("r2")), services_);
  // Stopping only after the printed text has been reported makes the stop land mid-call, with
  // visible text already shown.
  ASSERT_TRUE(wait_for_event(events_, "reply_progress"));
  ASSERT_TRUE(stop_reply(std::string("r2")));
  // The 10 s bound is far below the 30 s sleep, so a ready future shows that the stop cut the call
  // short.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "the request did not end";
  auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "Sure thing.\n\n(stopped)");
  // The THOUGHT tag in a stopped call's output is not applied to memory.
  EXPECT_TRUE(events_.payloads("memory_updated").empty());
  EXPECT_EQ(memory::read_memory_file("thoughts").find("a private note"), std::string::npos);
  // Once the request has ended its id is no longer registered, so a second stop fails.
  auto finished = stop_reply(std::string("r2"));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(),
            "No reply with that id is being written; it may have finished already.");
}

TEST_F(ReplyStream, StopBeforeAnyTextFailsWithItsOwnText) {
  // Here the sleep comes before any output, so nothing has been printed when the stop arrives.
  runner_.set_rules(json::array({{{"sleep_ms", 30000}, {"stdout", "too late"}}}));
  auto pending = start(request(std::nullopt), services_);
  // Waits for the runner to have been started, so the stop lands during the call rather than
  // before it begins.
  for (int i = 0; i < 1000 && runner_.calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(runner_.calls().empty());
  ASSERT_TRUE(stop_reply(std::nullopt));  // every request, this one without an id included
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  // A stop with no text yet is an error, not an empty reply.
  EXPECT_EQ(reply.error(), "Stopped before any reply was written.");
}

// A stop that comes while a tag runs (a slow web page, say) lets no further model call start.
class StoppingSearch final : public OfflineServices {
 public:
  // Stops r3 from inside the SEARCH tag, then returns normally, so the stop falls between model
  // calls.
  std::expected<std::string, std::string> web_search(const std::string&) override {
    EXPECT_TRUE(stop_reply(std::string("r3")));
    return std::string("1. A result - https://example.org/a");
  }
};

TEST_F(ReplyStream, StopWhileTagsRunStartsNoFurtherCall) {
  // The call 2 rule is there so that, if a second call did start, it would succeed; the call count
  // below shows it never ran.
  runner_.set_rules(json::array({{{"call", 1}, {"stdout", "Let me check. [SEARCH: owls]"}},
                                 {{"call", 2}, {"stdout", "Owls are birds."}}}));
  StoppingSearch services;
  auto reply = ask_agent(request(std::string("r3")), events_, services);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "Let me check.\n\n(stopped)");
  EXPECT_EQ(runner_.calls().size(), 1u);
}

}  // namespace
}  // namespace pennowl::agent
