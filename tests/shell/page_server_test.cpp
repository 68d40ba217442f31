// The loopback server in process, for what a separate process cannot show quickly: events sent
// from any thread reaching an open event socket, and what it does with slow, idle and too many
// connections (with short limits).
#include <fcntl.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "raw_connection.hpp"
#include "shell/page_server.hpp"
#include "temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using pennowl::shell::ConnectionLimits;
using pennowl::shell::PageServer;
using pennowl::testing::RawConnection;
using pennowl::testing::status_of;

// Runs the server on a main context of the test's own.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    // The server and the session attach their sources to the thread-default context, so it is
    // pushed before either is created and popped only once both are gone.
    g_main_context_push_thread_default(context_);
    start({});
    // 64 connections per host and in all let tests hold many sockets and requests at once without
    // the client queueing them itself.
    session_ = soup_session_new_with_options("max-conns-per-host", 64, "max-conns", 64, nullptr);
  }

  void start(ConnectionLimits limits) {
    // The previous server is dropped first, so only one listens at a time.
    server_.reset();
    // Port 0 lets the system pick a free port, which tests read back through port().
    auto created = PageServer::create(0, limits);
    ASSERT_TRUE(created) << created.error();
    server_ = std::move(*created);
  }

  void TearDown() override {
    // Sockets and session are released before the server, then the loop is drained so pending
    // callbacks run while the context is still current.
    for (SoupWebsocketConnection* socket : sockets_) g_object_unref(socket);
    g_object_unref(session_);
    server_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Iterates the loop until `done` holds or `span` passes.
  template <typename Done>
  bool wait_for(Done done, std::chrono::milliseconds span = 10s) {
    auto limit = std::chrono::steady_clock::now() + span;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit)
        return false;
      // Non-blocking iterations with a 1 ms pause keep the loop turning without waiting on a
      // source that may never fire.
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Iterates the loop for `span`, for what must not happen meanwhile.
  void run_for(std::chrono::milliseconds span) {
    auto limit = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < limit) {
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  struct Reply {
    bool done = false;
    unsigned status = 0;
    std::string body;
  };

  // Starts a request on the loop; the reply fills in as the loop runs.
  std::shared_ptr<Reply> start_request(const char* method, const std::string& path,
                                       const std::string& body = "") {
    std::string url = fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
    SoupMessage* message = soup_message_new(method, url.c_str());
    // Every request carries the server's token header, so these requests are never refused for
    // lack of it.
    soup_message_headers_append(soup_message_get_request_headers(message), "X-Pennowl-Token",
                                server_->token().c_str());
    if (!body.empty()) {
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(message, "application/json", bytes);
      g_bytes_unref(bytes);
    }
    // The reply is shared by the caller and the callback, so it stays valid whichever releases it
    // last.
    auto reply = std::make_shared<Reply>();
    struct Call {
      SoupMessage* message;
      std::shared_ptr<Reply> reply;
    };
    soup_session_send_and_read_async(
        session_, message, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* session, GAsyncResult* result, gpointer call_pointer) {
          // The callback owns the heap-allocated Call and frees it on return, dropping the message
          // reference as well.
          std::unique_ptr<Call> call(static_cast<Call*>(call_pointer));
          // A failed transfer leaves bytes null; the body then stays empty, and the status is
          // still read from the message.
          GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(session), result, nullptr);
          if (bytes != nullptr) {
            gsize size = 0;
            auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            call->reply->body.assign(data != nullptr ? data : "", size);
            g_bytes_unref(bytes);
          }
          call->reply->status = soup_message_get_status(call->message);
          call->reply->done = true;
          g_object_unref(call->message);
        },
        new Call{message, reply});
    return reply;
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
    // Waiting here makes connect synchronous for the caller, with the result or the error in hand.
    EXPECT_TRUE(wait_for([&] { return outcome.done; }));
    socket_ = outcome.socket;
    if (socket_ != nullptr) {
      sockets_.push_back(socket_);
      g_signal_connect(
          socket_, "message",
          G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer received) {
            gsize size = 0;
            auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            // Each message frame is appended to received_ as raw text, in order of arrival.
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
  // The last socket opened, and every one, each with one reference.
  SoupWebsocketConnection* socket_ = nullptr;
  std::vector<SoupWebsocketConnection*> sockets_;
  std::vector<std::string> received_;
};

TEST_F(PageServerTest, EventsFromAnyThreadReachTheOpenSocket) {
  std::string origin = fmt::format("http://127.0.0.1:{}", server_->port());
  ASSERT_EQ(connect("?token=" + server_->token(), origin.c_str()), "");

  nlohmann::ordered_json payload = {{"timestamp", "2026-01-02T03:04:05+01:00"},
                                    {"note", "</script><script>alert(1)</script> \u00e9"}};
  // The first event is emitted from another thread and joined before the second is sent, so the
  // order is fixed, and both must reach the socket through the loop.
  std::thread sender([&] { server_->events()->emit("heartbeat_pulse", payload); });
  sender.join();
  server_->events()->emit("memory_updated", {{"memory", "growth"}});
  ASSERT_TRUE(wait_for([&] { return received_.size() == 2; }));

  auto first = nlohmann::ordered_json::parse(received_[0]);
  // The payload holds a closing script tag and non-ASCII text and must arrive intact, fields in
  // their order.
  EXPECT_EQ(first, nlohmann::ordered_json({{"event", "heartbeat_pulse"}, {"payload", payload}}));
  auto second = nlohmann::ordered_json::parse(received_[1]);
  EXPECT_EQ(second["event"], "memory_updated");
}

TEST_F(PageServerTest, TheSocketIsRefusedWithoutTheTokenOrFromAnotherOrigin) {
  // Three refusals: no token, a token of the right length that is wrong, and the right token from
  // an origin other than the server's own.
  EXPECT_NE(connect("", nullptr), "");
  EXPECT_NE(connect("?token=" + std::string(32, 'a'), nullptr), "");
  EXPECT_NE(connect("?token=" + server_->token(), "http://evil.example"), "");
}

TEST_F(PageServerTest, EventsWithNoSocketOpenAreDropped) {
  server_->events()->emit("heartbeat_pulse", nlohmann::ordered_json::object());
  // Waiting until nothing is pending lets any handling of the first event finish before a socket
  // exists.
  EXPECT_TRUE(wait_for([&] { return !g_main_context_pending(context_); }));
  // A socket opened afterwards gets only what is sent from then on.
  ASSERT_EQ(connect("?token=" + server_->token(), nullptr), "");
  server_->events()->emit("file_activity", {{"action", "read"}});
  ASSERT_TRUE(wait_for([&] { return !received_.empty(); }));
  EXPECT_EQ(received_.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(received_[0])["event"], "file_activity");
}

std::string own_host(const PageServer& server) {
  // A Host header naming the server itself, for requests written by hand.
  return fmt::format("Host: 127.0.0.1:{}\r\n", server.port());
}

TEST_F(PageServerTest, ConnectionsThatDoNotFinishTheirRequestInTimeAreClosed) {
  // request_time is cut to 300 ms so each stalled client should be closed well within the 5-second
  // wait below.
  start({.max_connections = 1000, .request_time = 300ms});
  std::string host = own_host(*server_);
  struct Case {
    const char* name;
    std::string sent;
  };
  // Each client stops at a different point of a request, from sending nothing to a body that never
  // arrives.
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a request line", "GET /index.ht"},
      {"headers never ended", "GET / HTTP/1.1\r\n" + host},
      {"a call without the token whose body never comes",
       "POST /api/invoke HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{"},
      {"a page request whose body never comes",
       "GET / HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n"},
  };
  std::vector<RawConnection> clients;
  for (const Case& c : cases) {
    clients.emplace_back(server_->port());
    ASSERT_TRUE(clients.back().is_open());
    ASSERT_TRUE(clients.back().send(c.sent));
  }
  // Well before the ten seconds a client has without the test limit.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string answer;
    // drain returns true once the server has closed the connection.
    EXPECT_TRUE(wait_for([&] { return clients[i].drain(answer); }, 5s));
  }
}

TEST_F(PageServerTest, ACallWithTheTokenAndTheEventSocketOutliveTheLimit) {
  pennowl::testing::ScopedDataDir data;
  // A 200 ms limit; the test then holds a tokened call and an event socket open far beyond it.
  start({.max_connections = 1000, .request_time = 200ms});
  ASSERT_EQ(connect("?token=" + server_->token(), nullptr), "");

  std::string body = R"({"command":"stop_heartbeat"})";
  RawConnection call(server_->port());
  ASSERT_TRUE(call.send(fmt::format(
      "POST /api/invoke HTTP/1.1\r\n{}X-Pennowl-Token: {}\r\nContent-Length: {}\r\n\r\n",
      own_host(*server_), server_->token(), body.size())));
  // One second, five times the limit, with the headers sent and the body held back.
  run_for(1s);
  std::string answer;
  EXPECT_FALSE(call.drain(answer)) << "a call with the token was cut off while sending its body";
  // The body sent late still completes the call.
  ASSERT_TRUE(call.send(body));
  ASSERT_TRUE(wait_for([&] { return call.drain(answer); }));
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("Heartbeat stopped"), std::string::npos) << answer;

  // The event socket also outlived the limit and still delivers.
  EXPECT_EQ(soup_websocket_connection_get_state(socket_), SOUP_WEBSOCKET_STATE_OPEN);
  server_->events()->emit("memory_updated", {{"memory", "soul"}});
  EXPECT_TRUE(wait_for([&] { return !received_.empty(); }));
}

TEST_F(PageServerTest, AnAnsweredConnectionIsClosedRatherThanKeptIdle) {
  RawConnection client(server_->port());
  // A plain page request without keep-alive headers.
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n" + own_host(*server_) + "\r\n"));
  std::string answer;
  ASSERT_TRUE(wait_for([&] { return client.drain(answer); }));
  EXPECT_EQ(status_of(answer), 200);
  // The answer announces the close, so an idle connection cannot keep holding a slot.
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(PageServerTest, AtTheCapTheOldestIdleConnectionMakesRoomForANewOne) {
  // With a cap of four, four raw connections that never send fill every slot.
  start({.max_connections = 4, .request_time = 10s});
  std::vector<RawConnection> idle;
  for (int i = 0; i < 4; ++i) idle.emplace_back(server_->port());
  // Running the loop lets the server accept all four before the request arrives.
  run_for(100ms);

  auto reply = start_request("GET", "/");
  ASSERT_TRUE(wait_for([&] { return reply->done; }));
  EXPECT_EQ(reply->status, 200u);
  std::string ignored;
  // Only the oldest idle connection, idle[0], is closed to make room, and no other.
  EXPECT_TRUE(idle[0].drain(ignored));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i].drain(ignored)) << i;
}

TEST_F(PageServerTest, WhenEveryConnectionIsBusyANewOneWaitsForOneToClose) {
  // Two event sockets fill a cap of two.
  start({.max_connections = 2, .request_time = 10s});
  ASSERT_EQ(connect("?token=" + server_->token(), nullptr), "");
  SoupWebsocketConnection* first = socket_;
  ASSERT_EQ(connect("?token=" + server_->token(), nullptr), "");

  auto reply = start_request("GET", "/");
  // For 500 ms the page request stays unanswered rather than displacing either socket.
  run_for(500ms);
  EXPECT_FALSE(reply->done) << "an event socket with the token was given up";
  soup_websocket_connection_close(first, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  // Closing the first socket frees a slot, and the waiting request is then served.
  ASSERT_TRUE(wait_for([&] { return reply->done; }));
  EXPECT_EQ(reply->status, 200u);
  // The second socket is untouched by all this.
  EXPECT_EQ(soup_websocket_connection_get_state(socket_), SOUP_WEBSOCKET_STATE_OPEN);
}

TEST_F(PageServerTest, ABurstOfConnectsWaitsInTheBacklogInsteadOfBeingDropped) {
  // The loop does not run, so nothing is accepted: the kernel completes each handshake as far
  // as the backlog reaches, and drops the rest of the SYNs for the client to resend a second
  // later.
  constexpr int k_burst = 200;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> waiting;
  for (int i = 0; i < k_burst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A non-blocking connect usually returns EINPROGRESS; completion is seen later through
    // POLLOUT.
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    waiting.push_back({fd, POLLOUT, 0});
  }
  int connected = 0;
  // 900 ms stays under the one-second resend, so a SYN that had been dropped would leave its
  // socket unfinished and the count short.
  auto limit = std::chrono::steady_clock::now() + 900ms;
  while (!waiting.empty() && std::chrono::steady_clock::now() < limit) {
    ::poll(waiting.data(), waiting.size(), 50);
    // Each finished socket is checked with SO_ERROR, counted if its handshake succeeded, closed
    // and removed from the poll set.
    std::erase_if(waiting, [&](const pollfd& entry) {
      if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
        return false;
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      connected += error == 0 ? 1 : 0;
      ::close(entry.fd);
      return true;
    });
  }
  // Sockets still pending at the deadline are closed without being counted.
  for (const pollfd& entry : waiting) ::close(entry.fd);
  // All 200 must complete while nothing is accepted, so the listen backlog has to hold the whole
  // burst.
  EXPECT_EQ(connected, k_burst);
}

}  // namespace
