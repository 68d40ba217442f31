// The loopback server in process, for what a separate process cannot show quickly: events sent
// from any thread reaching an open event socket.
#include <libsoup/soup.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/page_server.hpp"

namespace {

using pennowl::shell::PageServer;

// Runs the server on a main context of the test's own.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    auto created = PageServer::create(0);
    ASSERT_TRUE(created) << created.error();
    server_ = std::move(*created);
    session_ = soup_session_new();
  }

  void TearDown() override {
    if (socket_ != nullptr)
      g_object_unref(socket_);
    g_object_unref(session_);
    server_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Iterates the loop until `done` holds or ten seconds pass.
  template <typename Done>
  bool wait_for(Done done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit)
        return false;
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Opens the event socket with `query`; returns the error text, or "" when it opened.
  std::string connect(const std::string& query, const char* origin) {
    std::string url = fmt::format("http://127.0.0.1:{}/api/events{}", server_->port(), query);
    SoupMessage* message = soup_message_new("GET", url.c_str());
    struct Outcome {
      bool done = false;
      SoupWebsocketConnection* socket = nullptr;
      std::string error;
    } outcome;
    soup_session_websocket_connect_async(
        session_, message, origin, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* session, GAsyncResult* result, gpointer outcome_pointer) {
          auto* out = static_cast<Outcome*>(outcome_pointer);
          GError* error = nullptr;
          out->socket =
              soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error);
          if (error != nullptr) {
            out->error = error->message;
            g_error_free(error);
          }
          out->done = true;
        },
        &outcome);
    g_object_unref(message);
    EXPECT_TRUE(wait_for([&] { return outcome.done; }));
    socket_ = outcome.socket;
    if (socket_ != nullptr) {
      g_signal_connect(
          socket_, "message",
          G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer received) {
            gsize size = 0;
            auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            static_cast<std::vector<std::string>*>(received)->emplace_back(data, size);
          }),
          &received_);
      return "";
    }
    return outcome.error.empty() ? "failed" : outcome.error;
  }

  GMainContext* context_ = nullptr;
  std::unique_ptr<PageServer> server_;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* socket_ = nullptr;
  std::vector<std::string> received_;
};

TEST_F(PageServerTest, EventsFromAnyThreadReachTheOpenSocket) {
  std::string origin = fmt::format("http://127.0.0.1:{}", server_->port());
  ASSERT_EQ(connect("?token=" + server_->token(), origin.c_str()), "");

  nlohmann::ordered_json payload = {{"timestamp", "2026-01-02T03:04:05+01:00"},
                                    {"note", "</script><script>alert(1)</script> \u00e9"}};
  std::thread sender([&] { server_->events()->emit("heartbeat_pulse", payload); });
  sender.join();
  server_->events()->emit("memory_updated", {{"memory", "growth"}});
  ASSERT_TRUE(wait_for([&] { return received_.size() == 2; }));

  auto first = nlohmann::ordered_json::parse(received_[0]);
  EXPECT_EQ(first, nlohmann::ordered_json({{"event", "heartbeat_pulse"}, {"payload", payload}}));
  auto second = nlohmann::ordered_json::parse(received_[1]);
  EXPECT_EQ(second["event"], "memory_updated");
}

TEST_F(PageServerTest, TheSocketIsRefusedWithoutTheTokenOrFromAnotherOrigin) {
  EXPECT_NE(connect("", nullptr), "");
  EXPECT_NE(connect("?token=" + std::string(32, 'a'), nullptr), "");
  EXPECT_NE(connect("?token=" + server_->token(), "http://evil.example"), "");
}

TEST_F(PageServerTest, EventsWithNoSocketOpenAreDropped) {
  server_->events()->emit("heartbeat_pulse", nlohmann::ordered_json::object());
  EXPECT_TRUE(wait_for([&] { return !g_main_context_pending(context_); }));
  // A socket opened afterwards gets only what is sent from then on.
  ASSERT_EQ(connect("?token=" + server_->token(), nullptr), "");
  server_->events()->emit("file_activity", {{"action", "read"}});
  ASSERT_TRUE(wait_for([&] { return !received_.empty(); }));
  EXPECT_EQ(received_.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(received_[0])["event"], "file_activity");
}

}  // namespace
