// The model host with the real llama-server and the scripted test models, and with small
// stand-in hosts for the ways a host can fail to start.
#include "runtime/host/model_host.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/utf8.hpp"
#include "real_runtime.hpp"
#include "temp_folder.hpp"

namespace pennowl::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RealRuntime;
using testing::TemporaryFolder;
using testing::write_file;

// The reply the scripted tiny model is expected to give to every prompt in these tests, so whole
// replies can be compared.
constexpr std::string_view k_tiny_reply =
    "Let me look at that file for you. [READ_FILE: notes.txt]";

std::string stopped_text() {
  return stopped_unexpectedly_text("Dod");
}

// Signal 0 delivers nothing and only reports whether the process still exists and may be
// signalled.
bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Polls until the condition holds or the limit passes; false when it never held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  // The condition is checked once more after the deadline, so a change at the last moment still
  // counts.
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (condition())
      return true;
  }
  return condition();
}

// Keeps the state field of each model_status event, in order, so that tests can check the sequence
// of states such as loading followed by loaded.
class StatusRecorder final : public core::EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (name == "model_status")
      states_.push_back(payload["state"].get<std::string>());
  }
  std::vector<std::string> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> states_;
};

class ModelHostTest : public ::testing::Test {
 protected:
  ModelHost::Settings settings() const {
    ModelHost::Settings settings;
    settings.socket_folder = folder_ / "sockets";
    settings.log_file = folder_ / "data" / "model-host.log";
    settings.ready_limit = 60s;
    return settings;
  }

  // attempts lists a layer count for each start, tried in order, so {0} is a single start with no
  // layers. keep_loaded of 10 minutes keeps the host up between calls within a test.
  HostCall call(const std::filesystem::path& server, const std::filesystem::path& model,
                std::string prompt, platform::CancelSignal& cancel) {
    HostCall call;
    call.identity = HostIdentity{server, model, std::nullopt};
    call.attempts = {0};
    call.prompt = std::move(prompt);
    call.assistant_name = "Dod";
    call.keep_loaded = 10min;
    call.on_text = [](std::string_view) {};
    call.cancel = &cancel;
    call.status_events = statuses_;
    return call;
  }

  // A stand-in host: a shell script that records its arguments and then runs `body`.
  std::filesystem::path fake_server(const std::string& body) {
    // Each start appends one line of its arguments to the record file, which fake_server_calls
    // reads back to count starts and check their layer flags.
    auto path = folder_ / "fake" / "llama-vulkan" / "llama-server";
    write_file(path, "#!/bin/sh\necho \"$@\" >> '" + (folder_ / "fake" / "record").string() +
                         "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> fake_server_calls() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(folder_ / "fake" / "record"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TemporaryFolder folder_;
  std::shared_ptr<StatusRecorder> statuses_ = std::make_shared<StatusRecorder>();
};

// Skips when the real programs are not built, but fails when they are built without the test
// models.
class RealHostTest : public ModelHostTest {
 protected:
  void SetUp() override {
    runtime_ = RealRuntime::find();
    if (!runtime_.has_programs())
      GTEST_SKIP() << "the runner and host are not built; run scripts/build-runner";
    ASSERT_TRUE(runtime_.has_models()) << "run scripts/make-test-model (and --looping)";
  }

  // A long shared beginning, as the persona, memory and tools are in every real prompt.
  static std::string conversation(int turns) {
    std::string prompt = "I am Dod, a small owl who keeps notes for my friend.\n";
    for (int i = 0; i < 40; ++i)
      prompt += "A line of the persona that stays the same, number " + std::to_string(i) + ".\n";
    for (int i = 0; i < turns; ++i) prompt += "Sam: question " + std::to_string(i) + "\nDod: ok\n";
    return prompt + "Sam: and now?\nDod:";
  }

  RealRuntime runtime_;
};

TEST_F(RealHostTest, KeepsTheModelLoadedAndReusesThePrompt) {
  ModelHost host(settings());
  platform::CancelSignal cancel;
  std::vector<std::string> pieces;
  HostCall first = call(runtime_.server, runtime_.tiny_model, conversation(1), cancel);
  first.on_text = [&](std::string_view text) { pieces.emplace_back(text); };
  auto reply = host.complete(first);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->text, k_tiny_reply);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.back(), k_tiny_reply);
  // Each piece passed to on_text holds the whole reply so far. Every piece therefore starts with
  // the one before it, and the last equals the reply.
  for (size_t i = 1; i < pieces.size(); ++i) EXPECT_TRUE(pieces[i].starts_with(pieces[i - 1]));
  auto pid = host.host_pid();
  ASSERT_TRUE(pid);

  ModelStatus status = host.status();
  EXPECT_EQ(status.state, ModelState::loaded);
  EXPECT_EQ(status.model_name, "scripted.gguf");
  ASSERT_TRUE(status.resident_bytes);
  // More than 1 MiB resident shows that the host process really holds the model.
  EXPECT_GT(*status.resident_bytes, 1u << 20);
  EXPECT_EQ(status.placement, "CPU") << "no layers were asked for";
  ASSERT_TRUE(reply->figures);
  EXPECT_EQ(reply->figures->placement, "CPU");

  auto second = host.complete(call(runtime_.server, runtime_.tiny_model, conversation(2), cancel));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->text, k_tiny_reply);
  // The same pid shows that the second call reused the running host instead of starting another.
  EXPECT_EQ(host.host_pid(), pid);
  ASSERT_TRUE(second->figures);
  // Everything up to the first difference was kept from the first call.
  EXPECT_GT(second->figures->reused_tokens, 300);
  EXPECT_LT(second->figures->read_tokens, second->figures->reused_tokens);
  EXPECT_EQ(host.status().last_call->reused_tokens, second->figures->reused_tokens);
  EXPECT_EQ(host.status().last_call->placement, "CPU");

  auto states = statuses_->states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], "loading");
  EXPECT_EQ(states[1], "loaded");

  host.shut_down();
  // After shut_down the process must end, and later calls are refused with use_runner so they go
  // to the one-shot runner.
  EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
  EXPECT_EQ(host.status().state, ModelState::not_loaded);
  auto after = host.complete(call(runtime_.server, runtime_.tiny_model, "x", cancel));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, HostProblemKind::use_runner);
}

// A model may write bytes that are not UTF-8 (or a character cut at a chunk's end). The host's
// own chat reader would refuse the whole reply for that; the reply must come through instead.
TEST_F(RealHostTest, AReplyWithBytesThatAreNotUtf8ComesThrough) {
  ASSERT_FALSE(runtime_.broken_text_model.empty()) << "run scripts/make-test-model --broken-text";
  ModelHost host(settings());
  platform::CancelSignal cancel;
  auto reply =
      host.complete(call(runtime_.server, runtime_.broken_text_model, conversation(0), cancel));
  ASSERT_TRUE(reply) << reply.error().text;
  // The model writes bytes that are not UTF-8. The reply must still arrive as valid UTF-8 and keep
  // the readable text on both sides of those bytes.
  EXPECT_TRUE(platform::is_valid_utf8(reply->text)) << reply->text;
  EXPECT_TRUE(reply->text.starts_with("A broken ")) << reply->text;
  EXPECT_TRUE(reply->text.ends_with("( character.")) << reply->text;
}

TEST_F(RealHostTest, AReadAheadLeavesOnlyTheRestToReadAndIsNotRepeated) {
  ModelHost host(settings());
  platform::CancelSignal cancel;
  std::string prompt = conversation(3);
  ASSERT_TRUE(host.read_ahead(call(runtime_.server, runtime_.tiny_model, prompt, cancel)));
  auto read = host.status().last_call;
  ASSERT_TRUE(read);
  // The first read-ahead of a fresh host reads the whole long prompt.
  EXPECT_GT(read->read_tokens, 300);
  // The same prompt again: nothing is read.
  ASSERT_TRUE(host.read_ahead(call(runtime_.server, runtime_.tiny_model, prompt, cancel)));
  // A prompt_ms equal to the first read-ahead's is taken as the sign that the repeat did no
  // reading.
  EXPECT_EQ(host.status().last_call->prompt_ms, read->prompt_ms);

  auto reply =
      host.complete(call(runtime_.server, runtime_.tiny_model, prompt + " and more", cancel));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->text, k_tiny_reply);
  ASSERT_TRUE(reply->figures);
  // After the read-ahead, only the few tokens of " and more" are left to read.
  EXPECT_LT(reply->figures->read_tokens, 10);

  // The same prompt for another model is read by that model.
  ASSERT_TRUE(host.read_ahead(call(runtime_.server, runtime_.looping_model, prompt, cancel)));
  EXPECT_EQ(host.status().model_name, "scripted-looping.gguf");
  EXPECT_GT(host.status().last_call->read_tokens, 300);
}

TEST_F(RealHostTest, TwoCallsAtOnceShareOneHost) {
  ModelHost host(settings());
  // Each slot starts as an error, so a thread that never assigns its reply shows up as a failure.
  std::vector<std::expected<HostReply, HostProblem>> replies(2, std::unexpected(HostProblem{}));
  std::vector<std::thread> threads;
  platform::CancelSignal cancel;
  for (size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] {
      replies[i] = host.complete(
          call(runtime_.server, runtime_.tiny_model, conversation(static_cast<int>(i)), cancel));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->text, k_tiny_reply);
  }
  auto states = statuses_->states();
  // Exactly one loading status shows that the two concurrent calls shared a single load.
  EXPECT_EQ(std::count(states.begin(), states.end(), "loading"), 1);
}

TEST_F(RealHostTest, StopEndsACallAtOnceAndTheHostAnswersTheNext) {
  ModelHost host(settings());
  std::optional<pid_t> pid;
  // Two rounds show that a stop neither kills the host nor spoils the next call on it.
  for (int round = 0; round < 2; ++round) {
    platform::CancelSignal cancel;
    std::string seen;
    std::thread stopper;
    std::chrono::steady_clock::time_point stopped_at;
    HostCall looping = call(runtime_.server, runtime_.looping_model, conversation(round), cancel);
    // The first text starts a thread that records the time and cancels. The call must then return
    // within 1 s of that time.
    looping.on_text = [&](std::string_view text) {
      seen = text;
      if (!stopper.joinable()) {
        stopper = std::thread([&] {
          stopped_at = std::chrono::steady_clock::now();
          cancel.cancel();
        });
      }
    };
    auto reply = host.complete(looping);
    auto ended_at = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HostProblemKind::stopped);
    EXPECT_TRUE(seen.starts_with("Once"));
    EXPECT_LT(ended_at - stopped_at, 1s);
    if (round == 0)
      pid = host.host_pid();
    EXPECT_EQ(host.host_pid(), pid) << "the host stays loaded";
    EXPECT_EQ(host.status().state, ModelState::loaded);
  }
}

TEST_F(RealHostTest, UnloadsAfterTheIdleTime) {
  auto short_idle = settings();
  // With an idle limit of 300 ms, the host should unload on its own soon after the call.
  short_idle.idle_limit = 300ms;
  ModelHost host(short_idle);
  platform::CancelSignal cancel;
  ASSERT_TRUE(host.complete(call(runtime_.server, runtime_.tiny_model, conversation(0), cancel)));
  auto pid = host.host_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(eventually([&] { return host.status().state == ModelState::not_loaded; }));
  EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
  // After an idle stop the socket folder is left empty, and the host's log file has been written.
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "sockets")) << "the socket is removed";
  EXPECT_EQ(statuses_->states().back(), "not_loaded");
  EXPECT_FALSE(testing::read_file(folder_ / "data" / "model-host.log").empty());

  // A caller that turns the setting down to zero lets the host go once nothing uses it.
  ModelHost kept(settings());
  ASSERT_TRUE(kept.complete(call(runtime_.server, runtime_.tiny_model, conversation(0), cancel)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kept.status().state, ModelState::loaded);
  kept.set_keep_loaded(0ms);
  EXPECT_TRUE(eventually([&] { return kept.status().state == ModelState::not_loaded; }));
}

TEST_F(RealHostTest, RestartsForAnotherModelSettingOrAReplacedFile) {
  ModelHost host(settings());
  platform::CancelSignal cancel;
  auto other = folder_ / "other.gguf";
  std::filesystem::copy_file(runtime_.tiny_model, other);

  // A pid is recorded after each call. Equal neighbours mean the host was kept, and different ones
  // mean it was restarted.
  std::vector<pid_t> pids;
  auto run = [&](const std::filesystem::path& model, LayerSetting layers) {
    HostCall next = call(runtime_.server, model, conversation(0), cancel);
    next.identity.requested_layers = layers;
    auto reply = host.complete(next);
    ASSERT_TRUE(reply) << reply.error().text;
    pids.push_back(*host.host_pid());
  };
  run(runtime_.tiny_model, std::nullopt);
  run(runtime_.tiny_model, std::nullopt);  // the same: no restart
  run(other, std::nullopt);                // another model
  // A layer setting of 0 differs from no setting, so it counts as a different identity.
  run(other, 0);                           // another layer setting
  // The file is replaced on disk while loaded.
  std::filesystem::copy_file(runtime_.tiny_model, folder_ / "new.gguf");
  // Copying and then renaming puts a new file at the same path, and the host restarts for it.
  std::filesystem::rename(folder_ / "new.gguf", other);
  run(other, 0);
  ASSERT_EQ(pids.size(), 5u);
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_NE(pids[1], pids[2]);
  EXPECT_NE(pids[2], pids[3]);
  EXPECT_NE(pids[3], pids[4]);
  // The hosts that were replaced, indexes 0 to 2, must no longer exist.
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(process_exists(pids[i - 1])) << i;

  host.unload_model(runtime_.tiny_model);  // not the loaded one: nothing happens
  EXPECT_EQ(host.status().state, ModelState::loaded);
  host.unload_model(other);
  EXPECT_TRUE(eventually([&] { return host.status().state == ModelState::not_loaded; }));
  EXPECT_TRUE(eventually([&] { return !process_exists(pids[4]); }));
}

TEST_F(RealHostTest, TheChatReadingOutlivesItsHostUnlessItIsDropped) {
  ModelHost::Settings kept = settings();
  // With a reading folder and a one-gigabyte byte limit, the host saves its prompt reading as a
  // .state file when it stops.
  kept.reading_folder = folder_ / "cache" / "readings";
  kept.reading_limit_bytes = 1 << 30;
  ModelHost host(kept);
  platform::CancelSignal cancel;
  // Counts the .state files. The error_code overload makes a missing folder count as zero instead
  // of throwing.
  auto saved_states = [&] {
    int states = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kept.reading_folder, error))
      states += entry.path().extension() == ".state";
    return states;
  };
  // Ended, not only stopping: the host saves as it stops.
  auto stopped = [&] { return !host.host_pid(); };
  std::string prompt = conversation(30);
  ASSERT_TRUE(host.complete(call(runtime_.server, runtime_.tiny_model, prompt, cancel)));
  host.unload();
  ASSERT_TRUE(eventually(stopped));
  EXPECT_EQ(saved_states(), 1);

  // The next host begins with it: a read-ahead of a shorter prompt (the page's, as it opens)
  // leaves it whole, and a call that goes on from it reads only what is new.
  ASSERT_TRUE(host.read_ahead(
      call(runtime_.server, runtime_.tiny_model, prompt.substr(0, prompt.size() / 2), cancel)));
  auto next = host.complete(call(runtime_.server, runtime_.tiny_model, prompt + " more", cancel));
  ASSERT_TRUE(next) << next.error().text;
  ASSERT_TRUE(next->figures);
  // Fewer than 10 tokens read shows that the saved reading of 30 turns was restored, and that the
  // shorter read-ahead left it whole.
  EXPECT_LT(next->figures->read_tokens, 10);

  // Dropped, by an unload that says so or with its model file, nothing is saved.
  for (int way = 0; way < 2; ++way) {
    // The folder is cleared each round, so a count of zero reflects only this round's stop.
    std::filesystem::remove_all(kept.reading_folder);
    ASSERT_TRUE(host.complete(call(runtime_.server, runtime_.tiny_model, prompt, cancel)));
    if (way == 0) {
      host.unload(HostState::StopReading::drop);
    } else {
      host.unload_model(runtime_.tiny_model);
    }
    ASSERT_TRUE(eventually(stopped));
    EXPECT_EQ(saved_states(), 0) << way;
  }
}

TEST_F(RealHostTest, AHostThatCrashesOrIsUnloadedMidReplyFailsTheCallOnly) {
  ModelHost host(settings());
  struct Case {
    std::function<void(pid_t)> interrupt;
    std::string expected;
  };
  // A killed host gives the generic stopped-unexpectedly text, while an unload gives its own
  // message. Both fail only the call in progress.
  const Case cases[] = {
      {[](pid_t pid) { ::kill(pid, SIGKILL); }, stopped_text()},
      {[&](pid_t) { host.unload(); }, "Dod stopped because the model was unloaded."},
  };
  for (const auto& c : cases) {
    platform::CancelSignal cancel;
    std::once_flag once;
    HostCall looping = call(runtime_.server, runtime_.looping_model, conversation(0), cancel);
    looping.on_text = [&](std::string_view) {
      // call_once makes the interrupt run just once, though on_text keeps firing as text streams
      // in.
      std::call_once(once, [&] { c.interrupt(*host.host_pid()); });
    };
    auto reply = host.complete(looping);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HostProblemKind::failed);
    EXPECT_EQ(reply.error().text, c.expected);
    // Either way the host ends up not loaded, and the next call starts a new one.
    EXPECT_TRUE(eventually([&] { return host.status().state == ModelState::not_loaded; }));

    // The next call starts a new host.
    auto next = host.complete(call(runtime_.server, runtime_.tiny_model, conversation(0), cancel));
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(next->text, k_tiny_reply);
  }
}

TEST_F(RealHostTest, ARequestTheHostRefusesFailsWithTheHostsReason) {
  ModelHost host(settings());
  platform::CancelSignal cancel;
  // Far more than one request's share of the host's context.
  std::string prompt;
  // 8000 numbered words make a prompt far longer than one request's share of the host's context.
  for (int i = 0; i < 8000; ++i) prompt += "owl" + std::to_string(i) + " ";
  auto reply = host.complete(call(runtime_.server, runtime_.tiny_model, prompt, cancel));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HostProblemKind::failed);
  // The host's own reason follows a fixed prefix, and "context" is expected to appear in that
  // reason.
  EXPECT_TRUE(reply.error().text.starts_with("The model host could not answer: "))
      << reply.error().text;
  EXPECT_NE(reply.error().text.find("context"), std::string::npos) << reply.error().text;
  // The host itself is fine and answers the next call.
  EXPECT_EQ(host.status().state, ModelState::loaded);
  auto next = host.complete(call(runtime_.server, runtime_.tiny_model, conversation(0), cancel));
  ASSERT_TRUE(next) << next.error().text;
}

// ---- hosts that never get going

TEST_F(ModelHostTest, ALoadOnAGraphicsDeviceGetsTheLongerLimitAndSaysTheCardIsBeingPrepared) {
  auto slow_card = settings();
  slow_card.ready_limit = 200ms;
  slow_card.graphics_ready_limit = 60s;
  slow_card.graphics_notice = 100ms;
  ModelHost host(slow_card);
  // What the host logs once it has picked its device, and then a long shader compilation.
  auto server = fake_server(
      "echo 'I llama_prepare_model_devices: using device Vulkan0 (llvmpipe (LLVM 15.0.6, 256 "
      "bits)) (unknown id) - 2048 MiB free' >&2\nexec sleep 30");
  write_file(folder_ / "model.gguf", "GGUF");
  platform::CancelSignal cancel;
  std::optional<pid_t> pid;
  bool prepared = false;
  // The watcher waits for the preparing flag, notes the pid, waits 500 ms, past the processor
  // limit, and only then cancels.
  std::thread watcher([&] {
    prepared = eventually([&] { return host.status().preparing_graphics; });
    pid = host.host_pid();
    std::this_thread::sleep_for(500ms);  // well past the processor's limit
    cancel.cancel();
  });
  HostCall waiting = call(server, folder_ / "model.gguf", "p", cancel);
  // The first attempt asks for 99 layers and the second for none. Only one recorded start shows
  // that the device attempt was not cut off at 200 ms.
  waiting.attempts = {99, 0};
  auto reply = host.complete(waiting);
  watcher.join();
  EXPECT_TRUE(prepared);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HostProblemKind::stopped);
  EXPECT_EQ(fake_server_calls().size(), 1u) << "the first attempt was still given its time";
  // The caller stopped waiting, but the same host is still there, still loading and still shown as
  // preparing.
  EXPECT_EQ(host.host_pid(), pid);
  EXPECT_EQ(host.status().state, ModelState::loading);
  EXPECT_TRUE(host.status().preparing_graphics);
}

TEST_F(ModelHostTest, AHostThatExitsAtOnceMovesDownTheAttempts) {
  ModelHost host(settings());
  auto server = fake_server("exit 1");
  write_file(folder_ / "model.gguf", "GGUF");
  platform::CancelSignal cancel;
  HostCall failing = call(server, folder_ / "model.gguf", "p", cancel);
  // When the 35-layer start exits, a second start with 0 layers follows, and the record shows
  // "-ngl 35" then "-ngl 0".
  failing.attempts = {35, 0};
  failing.assistant_name = "Pip";
  auto reply = host.complete(failing);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HostProblemKind::failed);
  EXPECT_EQ(reply.error().text, stopped_unexpectedly_text("Pip"));
  auto calls = fake_server_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].ends_with("-ngl 35"));
  EXPECT_TRUE(calls[1].ends_with("-ngl 0"));
  EXPECT_EQ(host.status().state, ModelState::not_loaded);
  // The next call tries again.
  ASSERT_FALSE(host.complete(failing));
  EXPECT_EQ(fake_server_calls().size(), 4u);
}

TEST_F(ModelHostTest, AHostThatNeverGetsReadyIsGivenUpForTheRunner) {
  auto quick = settings();
  quick.ready_limit = 300ms;
  ModelHost host(quick);
  auto server = fake_server("exec sleep 30");
  write_file(folder_ / "model.gguf", "GGUF");
  platform::CancelSignal cancel;
  HostCall waiting = call(server, folder_ / "model.gguf", "p", cancel);
  waiting.attempts = {12, 0};
  auto reply = host.complete(waiting);
  ASSERT_FALSE(reply);
  // Every attempt ran out of time, so the call is sent to the runner, and the reason stays in the
  // status for the page to show.
  EXPECT_EQ(reply.error().kind, HostProblemKind::use_runner);
  EXPECT_EQ(host.status().problem,
            "The model could not be kept loaded: the model host did not become ready in time, so "
            "each message loads the model again.");
  // Both attempts, 12 layers and then 0, were started before the host was given up.
  EXPECT_EQ(fake_server_calls().size(), 2u);
  // Given up for this model: the next call goes to the runner without another start.
  reply = host.complete(waiting);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HostProblemKind::use_runner);
  EXPECT_EQ(fake_server_calls().size(), 2u);
}

TEST_F(ModelHostTest, ACallWaitingForTheLoadCanBeStopped) {
  ModelHost host(settings());
  auto server = fake_server("exec sleep 30");
  write_file(folder_ / "model.gguf", "GGUF");
  platform::CancelSignal cancel;
  std::thread stopper([&] {
    eventually([&] { return host.host_pid().has_value(); });
    cancel.cancel();
  });
  auto reply = host.complete(call(server, folder_ / "model.gguf", "p", cancel));
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HostProblemKind::stopped);
  // A cancelled wait leaves the started host running, and shut_down must still end it.
  auto pid = host.host_pid();
  ASSERT_TRUE(pid);
  host.shut_down();
  EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
}

TEST_F(ModelHostTest, AHostThatCannotStartOrHasNoSocketFolderIsExplained) {
  write_file(folder_ / "model.gguf", "GGUF");
  platform::CancelSignal cancel;
  {
    ModelHost host(settings());
    auto server = fake_server("exit 0");
    ::chmod(server.c_str(), 0644);
    auto reply = host.complete(call(server, folder_ / "model.gguf", "p", cancel));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HostProblemKind::failed);
    EXPECT_EQ(reply.error().text, "Could not start the model runner (" + server.string() +
                                      "): Permission denied (os error 13)");
  }
  {
    auto blocked = settings();
    // A plain file where the socket folder's parent should be makes folder creation fail. That is
    // a use_runner case with its reason kept in the status, not a failure of the call.
    write_file(folder_ / "not-a-folder", "x");
    blocked.socket_folder = folder_ / "not-a-folder" / "sockets";
    ModelHost host(blocked);
    auto reply = host.complete(call(fake_server("exit 0"), folder_ / "model.gguf", "p", cancel));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HostProblemKind::use_runner);
    EXPECT_EQ(
        host.status().problem,
        "The model could not be kept loaded: Could not create the folder for the model host (" +
            blocked.socket_folder.string() +
            "): Not a directory (os error 20). Each message loads the model again.");
  }
}

TEST_F(ModelHostTest, AHostThatCannotShiftSaysSoInTheStatus) {
  auto settings_now = settings();
  settings_now.ready_limit = 30s;
  ModelHost host(settings_now);
  auto server = fake_server(
      "echo 'srv    load_model: cache_reuse is not supported by this context, it will be "
      "disabled' >&2\nexec sleep 30");
  platform::CancelSignal cancel;
  std::thread caller(
      [&] { (void)host.complete(call(server, folder_ / "model.gguf", "p", cancel)); });
  EXPECT_TRUE(eventually([&] { return host.status().reading_note == k_no_shift_note; }));
  EXPECT_EQ(host.status().state, ModelState::loading);
  cancel.cancel();
  caller.join();
  host.unload();
  EXPECT_TRUE(eventually([&] { return host.status().state == ModelState::not_loaded; }));
  EXPECT_EQ(host.status().reading_note, "") << "the note belongs to the host that said it";
}

TEST(ModelStatusJson, ListsEveryFieldWithNullsForWhatIsAbsent) {
  // to_json writes every field. Absent optionals and empty strings become null, as the default
  // ModelStatus shows.
  EXPECT_EQ(encode_json(to_json(ModelStatus{})),
            R"({"state":"not_loaded","model":null,"resident_bytes":null,"last_call":null,)"
            R"("placement":null,"preparing_graphics":false,"problem":null,"reading_note":null,)"
            R"("server":null})");
  // Positional order: state, model name, resident bytes, last call, placement, preparing flag,
  // problem, reading note and server.
  ModelStatus loaded{ModelState::loaded,
                     "a.gguf",
                     1234,
                     CompletionFigures{5, 7, 1.5, 2.0, 3, "llvmpipe · 2 of 2 layers"},
                     "llvmpipe · 2 of 2 layers",
                     false,
                     "",
                     std::string(k_no_shift_note),
                     std::nullopt};
  // The empty problem string is written as null, while the non-empty reading note is written as
  // text.
  EXPECT_EQ(encode_json(to_json(loaded)),
            R"({"state":"loaded","model":"a.gguf","resident_bytes":1234,"last_call":)"
            R"({"read_tokens":5,"reused_tokens":7,"prompt_ms":1.5,"predicted_ms":2.0,)"
            R"("generated_tokens":3,"placement":"llvmpipe · 2 of 2 layers"},)"
            R"("placement":"llvmpipe · 2 of 2 layers","preparing_graphics":false,"problem":null,)"
            R"("reading_note":")" +
                std::string(k_no_shift_note) + R"(","server":null})");
  ModelStatus preparing{ModelState::loading, "a.gguf", std::nullopt, std::nullopt, "", true, "", "",
                        std::nullopt};
  EXPECT_EQ(encode_json(to_json(preparing)),
            R"({"state":"loading","model":"a.gguf","resident_bytes":null,"last_call":null,)"
            R"("placement":null,"preparing_graphics":true,"problem":null,"reading_note":null,)"
            R"("server":null})");
  // A server entry with an empty model name gives a null model beside its address.
  ModelStatus remote{};
  remote.server = ServerStatus{"http://10.0.0.5:8080", ""};
  EXPECT_EQ(to_json(remote)["server"], Json::parse(R"({"address":"http://10.0.0.5:8080",)"
                                                   R"("model":null})"));
}

}  // namespace
}  // namespace pennowl::runtime
