// Which way a model call goes: the resident host when the model is kept loaded and a host is
// beside the runner, the one-shot runner otherwise and whenever the host cannot be used.
#include "runtime/model_call.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "fake_runner_setup.hpp"
#include "temp_folder.hpp"

namespace pennowl::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeRunnerSetup;
using testing::TemporaryFolder;
using testing::write_file;

// Each test gets a temporary folder holding a four-byte model file and a runner symlinked to the
// fake runner program, whose single rule prints one reply line. Only the tests that want a host
// script put one beside the runner.
class CallModel : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(model_, "GGUF");
    std::filesystem::create_directories(runner_.parent_path());
    std::filesystem::create_symlink(FakeRunnerSetup::program(), runner_);
    fake_.set_rules(json::array({{{"stdout", "Dod: from the runner"}}}));
  }

  // A stand-in host beside the runner that leaves a mark when started and then runs `body`.
  void put_host_beside(const std::string& body) {
    // The script sits in the runner's own folder under the host's program name, where call_model
    // looks for a host. The touched mark lets a test tell whether the host was ever started.
    auto server = runner_.parent_path() / "llama-server";
    write_file(server, "#!/bin/sh\ntouch '" + started_mark().string() + "'\n" + body + "\n");
    ::chmod(server.c_str(), 0755);
  }
  std::filesystem::path started_mark() const { return folder_ / "host-started"; }

  // ready_limit bounds how long a started host may take before its load counts as never ready.
  // Tests shorten it to force the fallback.
  ModelHost::Settings settings(std::chrono::milliseconds ready_limit = 60s) const {
    ModelHost::Settings settings;
    settings.socket_folder = folder_ / "sockets";
    settings.log_file = folder_ / "model-host.log";
    settings.ready_limit = ready_limit;
    return settings;
  }

  // A keep_loaded of zero sends the call to the runner. A positive value lets call_model try the
  // resident host first.
  ModelCall call(std::chrono::minutes keep_loaded) {
    ModelCall call;
    call.runner = runner_;
    call.model_path = model_.string();
    call.prompt = "Sam: hi\nDod:";
    call.assistant_name = "Dod";
    call.keep_loaded = keep_loaded;
    return call;
  }

  FakeRunnerSetup fake_;
  TemporaryFolder folder_;
  std::filesystem::path runner_ = folder_ / "bin" / "llama-completion";
  std::filesystem::path model_ = folder_ / "model.gguf";
  FreeMemoryCache cache_;
};

TEST_F(CallModel, UsesTheRunnerWhenTheModelIsNotToStayLoaded) {
  put_host_beside("exit 1");
  ModelHost host(settings());
  // The reply is the runner's output with the leading assistant name and colon removed.
  auto reply = call_model(call(0min), &host, cache_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "from the runner");
  // The script would have failed, but the missing mark shows it was never even started.
  EXPECT_FALSE(std::filesystem::exists(started_mark()));
}

TEST_F(CallModel, UsesTheRunnerWithoutAHostBesideItOrInThisProcess) {
  ModelHost host(settings());
  // The loop runs once with a host object but no host program beside the runner, and once with no
  // host object. Both calls reach the runner, and the host is left not loaded with no problem
  // recorded.
  for (ModelHost* which : {&host, static_cast<ModelHost*>(nullptr)}) {
    auto reply = call_model(call(10min), which, cache_);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "from the runner");
  }
  EXPECT_EQ(host.status().state, ModelState::not_loaded);
  EXPECT_EQ(host.status().problem, "");
  EXPECT_EQ(fake_.calls().size(), 2u);
}

// The script sleeps past the 200 ms limit, so the host is given up. The same call is then answered
// by the runner, with the reason kept in the status.
TEST_F(CallModel, FallsBackToTheRunnerWhenTheHostNeverGetsReady) {
  put_host_beside("exec sleep 30");
  ModelHost host(settings(200ms));
  auto reply = call_model(call(10min), &host, cache_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "from the runner");
  EXPECT_TRUE(std::filesystem::exists(started_mark()));
  EXPECT_NE(host.status().problem, "");
}

// A host that starts and then exits is the call's own failure. Its error names the assistant, and
// the runner is never called.
TEST_F(CallModel, AHostFailureIsTheCallsErrorWithoutTryingTheRunner) {
  put_host_beside("exit 1");
  ModelHost host(settings());
  ModelCall named = call(10min);
  named.assistant_name = "Pip";
  auto reply = call_model(named, &host, cache_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), stopped_unexpectedly_text("Pip"));
  EXPECT_TRUE(fake_.calls().empty());
}

// The fake runner prints and then sleeps 30 s. A cancel sent from another thread on the first
// output must end the call with k_stopped_call well within 10 s, and the output seen so far must
// already have been streamed.
TEST_F(CallModel, TheRunnersOutputStreamsInAndStopKillsIt) {
  fake_.set_rules(json::array({{{"stdout", "Dod: Hello there"}, {"sleep_after_ms", 30000}}}));
  platform::CancelSignal cancel;
  std::string seen;
  std::thread stopper;
  ModelCall streamed = call(0min);
  streamed.cancel = &cancel;
  streamed.on_output = [&](std::string_view output) {
    seen = output;
    if (!stopper.joinable())
      stopper = std::thread([&] { cancel.cancel(); });
  };
  auto started = std::chrono::steady_clock::now();
  auto reply = call_model(streamed, nullptr, cache_);
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), k_stopped_call);
  EXPECT_EQ(seen, "Dod: Hello there");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace pennowl::runtime
