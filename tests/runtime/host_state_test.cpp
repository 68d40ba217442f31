// The model host's state on its own: the test plays the keeper, so the transitions between the
// callers and the keeper are checked without any process.
#include "runtime/host/state.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pennowl::runtime {
namespace {

using namespace std::chrono_literals;
using LoadOutcome = HostState::LoadOutcome;

class RecordingSink final : public core::EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (name == "model_status")
      statuses_.push_back(payload);
  }
  Json last() const {
    std::lock_guard lock(mutex_);
    return statuses_.empty() ? Json() : statuses_.back();
  }
  // Whether some status sent so far shows this problem.
  bool showed_problem(const std::string& problem) const {
    std::lock_guard lock(mutex_);
    return std::any_of(statuses_.begin(), statuses_.end(),
                       [&](const Json& status) { return status["problem"] == problem; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> statuses_;
};

HostIdentity identity_of(const std::string& model) {
  return HostIdentity{"/opt/llama-server", "/models/" + model, std::nullopt};
}

// Takes the orders until one with a load (or a stop, when `want_stop`) arrives; what the keeper
// does on its doorbell. Fails the test after a few seconds.
HostState::Orders wait_for_orders(HostState& state, bool want_stop = false) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    HostState::Orders orders = state.take_orders();
    if (orders.load || (want_stop && orders.stop) || orders.shut_down)
      return orders;
  }
  ADD_FAILURE() << "no order came";
  return {};
}

class HostStateTest : public ::testing::Test {
 protected:
  std::future<std::expected<HostState::Use, HostState::NoUse>> use_later(
      const HostIdentity& identity) {
    return std::async(std::launch::async,
                      [this, identity] { return state_.take_use(identity, {0}, cancel_); });
  }

  HostState state_{std::nullopt};
  platform::CancelSignal cancel_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(HostStateTest, ACallerOrdersALoadAndGetsTheHostOnceItAnswers) {
  state_.send_status_to(sink_);
  auto waiting = use_later(identity_of("a.gguf"));
  HostState::Orders orders = wait_for_orders(state_);
  ASSERT_TRUE(orders.load);
  EXPECT_EQ(orders.load->identity, identity_of("a.gguf"));
  EXPECT_EQ(state_.status().state, ModelState::loading);
  EXPECT_EQ(state_.status().model_name, "a.gguf");
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "it waits for the keeper";

  state_.host_started(4242);
  state_.load_succeeded(*orders.load, "/run/host.sock", "llvmpipe · 2 of 2 layers");
  auto use = waiting.get();
  ASSERT_TRUE(use);
  EXPECT_EQ(use->socket, "/run/host.sock");
  EXPECT_EQ(use->placement, "llvmpipe · 2 of 2 layers");
  EXPECT_EQ(sink_->last()["state"], "loaded");
  EXPECT_EQ(sink_->last()["placement"], "llvmpipe · 2 of 2 layers");
  EXPECT_EQ(state_.host_pid(), 4242);
  EXPECT_FALSE(state_.time_until_idle()) << "in use";
  EXPECT_FALSE(state_.begin_idle_stop());

  EXPECT_FALSE(state_.end_use(*use, CompletionFigures{3, 9, 1, 2, 0, "CPU"},
                              HostState::UseEnding::finished));
  EXPECT_EQ(state_.status().last_call->reused_tokens, 9);
  EXPECT_TRUE(state_.time_until_idle());
  // A second call for the same host takes it at once, with no new order.
  auto again = state_.take_use(identity_of("a.gguf"), {0}, cancel_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(state_.take_orders().load);
  state_.end_use(*again, std::nullopt, HostState::UseEnding::finished);

  // Once the host has ended, the status no longer says where it ran.
  state_.publish_not_loaded();
  EXPECT_EQ(state_.status().placement, "");
  EXPECT_EQ(sink_->last()["placement"], nullptr);
}

TEST_F(HostStateTest, ALoadSaysTheCardIsBeingPreparedUntilItsAttemptEndsOrItLoads) {
  state_.send_status_to(sink_);
  auto waiting = use_later(identity_of("a.gguf"));
  HostState::Orders orders = wait_for_orders(state_);
  ASSERT_TRUE(orders.load);
  state_.host_started(1);
  EXPECT_FALSE(state_.status().preparing_graphics);
  state_.preparing_graphics(*orders.load);
  EXPECT_TRUE(state_.status().preparing_graphics);
  EXPECT_EQ(sink_->last()["preparing_graphics"], true) << "sent when it starts";

  // The next attempt (fewer layers after the first ran out of memory) starts unprepared.
  state_.host_started(2);
  EXPECT_FALSE(state_.status().preparing_graphics);
  EXPECT_EQ(sink_->last()["preparing_graphics"], false);

  // An earlier load's keeper turn changes nothing.
  HostState::LoadOrder earlier = *orders.load;
  --earlier.generation;
  state_.preparing_graphics(earlier);
  EXPECT_FALSE(state_.status().preparing_graphics);

  state_.preparing_graphics(*orders.load);
  state_.load_succeeded(*orders.load, "/run/a.sock", "CPU");
  EXPECT_FALSE(state_.status().preparing_graphics) << "loaded";
  EXPECT_EQ(sink_->last()["preparing_graphics"], false);
  state_.preparing_graphics(*orders.load);
  EXPECT_FALSE(state_.status().preparing_graphics) << "only while loading";

  auto use = waiting.get();
  ASSERT_TRUE(use);
  state_.end_use(*use, std::nullopt, HostState::UseEnding::finished);
}

TEST_F(HostStateTest, AHostInUseIsNotStoppedForAnotherModelUntilItIsGivenBack) {
  auto first = use_later(identity_of("a.gguf"));
  HostState::Orders orders = wait_for_orders(state_);
  state_.load_succeeded(*orders.load, "/run/a.sock", "CPU");
  auto use = first.get();
  ASSERT_TRUE(use);

  auto other = use_later(identity_of("b.gguf"));
  EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(state_.take_orders().stop) << "the host is in use";
  EXPECT_FALSE(state_.end_use(*use, std::nullopt, HostState::UseEnding::finished));

  // Given back: the waiting caller makes room, then orders its own load.
  ASSERT_TRUE(wait_for_orders(state_, true).stop);
  state_.publish_not_loaded();
  orders = wait_for_orders(state_);
  ASSERT_TRUE(orders.load);
  EXPECT_EQ(orders.load->identity, identity_of("b.gguf"));
  state_.load_succeeded(*orders.load, "/run/b.sock", "CPU");
  auto second = other.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->socket, "/run/b.sock");
  state_.end_use(*second, std::nullopt, HostState::UseEnding::finished);
}

TEST_F(HostStateTest, AFailedLoadAnswersItsWaitingCallerWithItsOutcome) {
  struct Case {
    LoadOutcome outcome;
    std::string detail;
    bool given_up;  // later calls for the same host are sent to the runner at once
    std::string problem;
  };
  const std::vector<Case> cases = {
      {LoadOutcome::exited, "", false, ""},
      {LoadOutcome::could_not_start, "Permission denied (os error 13)", false, ""},
      {LoadOutcome::no_socket, "no socket folder", false, "no socket folder"},
      {LoadOutcome::never_ready, "never ready", true, "never ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    HostState state(std::nullopt);
    state.send_status_to(sink_);
    auto waiting = std::async(std::launch::async,
                              [&] { return state.take_use(identity_of("a.gguf"), {0}, cancel_); });
    HostState::Orders orders = wait_for_orders(state);
    ASSERT_TRUE(orders.load);
    state.load_failed(*orders.load, c.outcome, c.detail);
    auto use = waiting.get();
    ASSERT_FALSE(use);
    EXPECT_EQ(use.error().refusal, HostState::Refusal::load_failed);
    EXPECT_EQ(use.error().outcome, c.outcome);
    EXPECT_EQ(use.error().detail, c.detail);
    EXPECT_EQ(state.status().state, ModelState::not_loaded);
    EXPECT_EQ(state.status().problem, c.problem);
    if (!c.problem.empty()) {
      EXPECT_TRUE(sink_->showed_problem(c.problem)) << "sent with the failed load";
    }

    platform::CancelSignal cancelled;
    cancelled.cancel();
    auto next = state.take_use(identity_of("a.gguf"), {0}, cancelled);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().refusal,
              c.given_up ? HostState::Refusal::given_up : HostState::Refusal::cancelled);
  }
}

TEST_F(HostStateTest, StopsAreOrderedForAnUnloadABrokenHostAndTheIdleTime) {
  HostState state(0ms);
  state.set_keep_loaded(10min);  // replaced by the fixed idle time of zero
  auto load = [&] {
    auto waiting = std::async(std::launch::async,
                              [&] { return state.take_use(identity_of("a.gguf"), {0}, cancel_); });
    HostState::Orders orders = wait_for_orders(state);
    state.load_succeeded(*orders.load, "/run/a.sock", "CPU");
    return waiting.get().value();
  };

  // Unloaded while in use: the caller learns that the stop was on purpose.
  HostState::Use use = load();
  state.order_stop_of("/models/other.gguf");
  EXPECT_FALSE(state.take_orders().stop) << "another model file";
  state.order_stop_of("/models/a.gguf");
  EXPECT_TRUE(state.take_orders().stop);
  EXPECT_TRUE(state.end_use(use, std::nullopt, HostState::UseEnding::host_broke));
  state.publish_not_loaded();

  // A host that broke a connection on its own is stopped before the next call.
  use = load();
  EXPECT_FALSE(state.end_use(use, std::nullopt, HostState::UseEnding::host_broke));
  EXPECT_TRUE(state.take_orders().stop);
  state.publish_not_loaded();

  // An unused host past its idle time is stopped by the keeper.
  use = load();
  EXPECT_FALSE(state.begin_idle_stop()) << "in use";
  EXPECT_FALSE(state.end_use(use, std::nullopt, HostState::UseEnding::finished));
  EXPECT_TRUE(state.begin_idle_stop());
  EXPECT_EQ(state.status().state, ModelState::not_loaded) << "stopping shows as not loaded";
  state.publish_not_loaded();
}

TEST_F(HostStateTest, AWaitingCallerLeavesOnItsCancelOrTheShutDown) {
  auto waiting = use_later(identity_of("a.gguf"));
  ASSERT_TRUE(wait_for_orders(state_).load);  // the keeper never answers
  cancel_.cancel();
  state_.wake_callers();
  auto use = waiting.get();
  ASSERT_FALSE(use);
  EXPECT_EQ(use.error().refusal, HostState::Refusal::cancelled);

  platform::CancelSignal other;
  auto closing = std::async(std::launch::async,
                            [&] { return state_.take_use(identity_of("a.gguf"), {0}, other); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  state_.order_shut_down();
  auto refused = closing.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refusal, HostState::Refusal::shutting_down);
  EXPECT_TRUE(state_.take_orders().shut_down);
}

}  // namespace
}  // namespace pennowl::runtime
