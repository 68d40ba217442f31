#include "shell/page_server.hpp"

#include <libsoup/soup.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/executor.hpp"
#include "app/wire.hpp"
#include "core/json.hpp"
#include "shell/assets.hpp"
#include "shell/glib_handles.hpp"

namespace pennowl::shell {

namespace {

// Runs `work` on the loop of `context`, from any thread, after whatever was queued before it
// (even when called on the loop thread itself, unlike g_main_context_invoke).
void run_on_loop(GMainContext* context, std::function<void()> work) {
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source.get(), context);
}

bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size())
    return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

void set_text(SoupServerMessage* message, unsigned status, std::string_view text) {
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                   text.data(), text.size());
}

void set_json(SoupServerMessage* message, unsigned status, const Json& value) {
  std::string body = encode_json(value);
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

// Refuses a request before its body is read. libsoup still drains a body the client sends
// anyway (only a client that asked "Expect: 100-continue" is answered at once), so the body is
// thrown away as it arrives instead of being kept, and the connection ends with the answer.
void refuse(SoupServerMessage* message, unsigned status, std::string_view text) {
  soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                               "close");
  set_text(message, status, text);
}

// The open event sockets. Touched only on the loop thread; events from other threads are carried
// there first.
class EventSockets final : public core::EventSink,
                           public std::enable_shared_from_this<EventSockets> {
 public:
  explicit EventSockets(GMainContextPtr context) : context_(std::move(context)) {}
  ~EventSockets() override {
    for (SoupWebsocketConnection* socket : sockets_) {
      g_signal_handlers_disconnect_by_data(socket, this);
      g_object_unref(socket);
    }
  }

  void emit(std::string_view name, const Json& payload) override {
    std::weak_ptr<EventSockets> self = weak_from_this();
    run_on_loop(context_.get(), [self, text = encode_json(app::event_envelope(name, payload))] {
      if (auto sockets = self.lock())
        sockets->send(text);
    });
  }

  void add(SoupWebsocketConnection* socket) {
    sockets_.push_back(SOUP_WEBSOCKET_CONNECTION(g_object_ref(socket)));
    g_signal_connect(socket, "closed", G_CALLBACK(&EventSockets::on_closed), this);
  }

  void close_all() {
    for (SoupWebsocketConnection* socket : std::vector(sockets_)) {
      if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      }
    }
  }

 private:
  void send(const std::string& text) {
    for (SoupWebsocketConnection* socket : sockets_) {
      if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_send_text(socket, text.c_str());
      }
    }
  }

  static void on_closed(SoupWebsocketConnection* socket, gpointer self_pointer) {
    auto* self = static_cast<EventSockets*>(self_pointer);
    std::erase(self->sockets_, socket);
    g_signal_handlers_disconnect_by_data(socket, self);
    g_object_unref(socket);
  }

  GMainContextPtr context_;
  // Each holds one reference, given back when it closes or the set goes.
  std::vector<SoupWebsocketConnection*> sockets_;
};

// One call waiting for its answer. The message may go away (the browser closed the connection)
// before the answer comes; then the answer is dropped.
struct PendingCall {
  explicit PendingCall(GObjectPtr<SoupServerMessage> held) : message(std::move(held)) {}
  GObjectPtr<SoupServerMessage> message;
  bool gone = false;

  static void on_gone(SoupServerMessage*, gpointer self) {
    static_cast<PendingCall*>(self)->gone = true;
  }
};

class SoupPageServer final : public PageServer {
 public:
  SoupPageServer(std::string token, ConnectionLimits limits)
      : token_(std::move(token)), limits_(limits) {}

  ~SoupPageServer() override {
    if (sockets_)
      sockets_->close_all();
    // The listener hears of every connection libsoup lets go of here, so it goes after.
    if (server_)
      soup_server_disconnect(server_.get());
    listener_.reset();
  }

  std::expected<void, std::string> start(int port);

  int port() const override { return port_; }
  const std::string& token() const override { return token_; }
  std::string address() const override {
    return fmt::format("http://127.0.0.1:{}/?token={}", port_, token_);
  }
  std::shared_ptr<core::EventSink> events() override { return sockets_; }

 private:
  static void check_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable* query,
                            gpointer self);
  static void handle_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                             gpointer self);
  static void accept_socket(SoupServer*, SoupServerMessage*, const char*,
                            SoupWebsocketConnection* socket, gpointer self);

  bool is_own_host(std::string_view host) const;
  bool is_own_origin(std::string_view origin) const;
  bool carries_token(SoupServerMessage* message, std::string_view route, GHashTable* query) const;
  void serve_asset(SoupServerMessage* message, const char* path);
  void invoke(SoupServerMessage* message);

  std::string token_;
  ConnectionLimits limits_;
  int port_ = 0;
  GObjectPtr<SoupServer> server_;
  std::unique_ptr<GuardedListener> listener_;
  std::shared_ptr<EventSockets> sockets_;
  app::SerialExecutor main_;
};

std::expected<void, std::string> SoupPageServer::start(int port) {
  sockets_ = std::make_shared<EventSockets>(GMainContextPtr(g_main_context_ref_thread_default()));

  server_.reset(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "Pennowl", nullptr)));
  soup_server_add_early_handler(server_.get(), nullptr, &SoupPageServer::check_request, this,
                                nullptr);
  soup_server_add_early_handler(server_.get(), "/api/events", &SoupPageServer::check_request, this,
                                nullptr);
  soup_server_add_handler(server_.get(), nullptr, &SoupPageServer::handle_request, this, nullptr);
  soup_server_add_websocket_handler(server_.get(), "/api/events", nullptr, nullptr,
                                    &SoupPageServer::accept_socket, this, nullptr);

  auto listener = GuardedListener::listen(server_.get(), port, limits_);
  if (!listener)
    return std::unexpected(listener.error());
  listener_ = std::move(*listener);
  port_ = listener_->port();
  return {};
}

bool SoupPageServer::is_own_host(std::string_view host) const {
  return host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
}

bool SoupPageServer::is_own_origin(std::string_view origin) const {
  return origin == fmt::format("http://127.0.0.1:{}", port_) ||
         origin == fmt::format("http://localhost:{}", port_);
}

// The calls carry the token in a header. A browser cannot set headers on a WebSocket, so the
// event socket alone takes it from its address (which no page shows and no Referer repeats).
bool SoupPageServer::carries_token(SoupServerMessage* message, std::string_view route,
                                   GHashTable* query) const {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  const char* header = soup_message_headers_get_one(headers, "X-Pennowl-Token");
  if (header != nullptr)
    return same_secret(header, token_);
  if (route == "/api/events" && query != nullptr) {
    auto* given = static_cast<const char*>(g_hash_table_lookup(query, "token"));
    return given != nullptr && same_secret(given, token_);
  }
  return false;
}

// The value of the request's one Host header; absent when there is none or more than one (a
// server behind a proxy may read the first where libsoup reads the last).
std::optional<std::string_view> single_host(SoupMessageHeaders* headers) {
  std::optional<std::string_view> host;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  int count = 0;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (g_ascii_strcasecmp(name, "Host") == 0) {
      ++count;
      host = value;
    }
  }
  if (count != 1)
    return std::nullopt;
  return host;
}

// Runs once the headers are in, before any body is read: a refused request costs nothing and
// runs nothing.
void SoupPageServer::check_request(SoupServer*, SoupServerMessage* message, const char* path,
                                   GHashTable* query, gpointer self_pointer) {
  auto* self = static_cast<SoupPageServer*>(self_pointer);
  std::string_view route = path;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  std::optional<std::string_view> host = single_host(headers);
  if (!host) {
    refuse(message, SOUP_STATUS_BAD_REQUEST, "A request needs exactly one Host header.");
    return;
  }
  if (!self->is_own_host(*host)) {
    refuse(message, SOUP_STATUS_FORBIDDEN, "This server answers only at its loopback address.");
    return;
  }
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin != nullptr && !self->is_own_origin(origin)) {
    refuse(message, SOUP_STATUS_FORBIDDEN, "Requests from other sites are refused.");
    return;
  }
  // The page's own files hold no secret: the browser loads them without the token.
  if (route.starts_with("/api/") && !self->carries_token(message, route, query)) {
    refuse(message, SOUP_STATUS_FORBIDDEN,
           "The access token is missing or wrong. Open the address that pennowl serve printed.");
    return;
  }
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CHUNKED) {
    refuse(message, SOUP_STATUS_LENGTH_REQUIRED, "A request body needs a Content-Length.");
    return;
  }
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) >
          k_max_request_body) {
    refuse(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "The request is larger than 256 MiB.");
    return;
  }
  // A call with the token may take its time to send its body and to be answered.
  if (route.starts_with("/api/"))
    self->listener_->trust(message);
}

void SoupPageServer::handle_request(SoupServer*, SoupServerMessage* message, const char* path,
                                    GHashTable*, gpointer self_pointer) {
  auto* self = static_cast<SoupPageServer*>(self_pointer);
  std::string_view route = path;
  const char* method = soup_server_message_get_method(message);
  SoupMessageHeaders* response_headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(response_headers, "X-Content-Type-Options", "nosniff");
  // The token sits in the page's first address; no other site may learn it from a Referer.
  soup_message_headers_replace(response_headers, "Referrer-Policy", "no-referrer");
  // libsoup keeps no connection it did not accept itself open after the answer: say so, so that
  // no client sends a second request down a connection that is about to close.
  soup_message_headers_replace(response_headers, "Connection", "close");
  if (route == "/api/invoke") {
    if (method != SOUP_METHOD_POST) {
      soup_message_headers_replace(response_headers, "Allow", "POST");
      set_json(message, SOUP_STATUS_METHOD_NOT_ALLOWED,
               app::answer_envelope(std::unexpected("use POST to call a command")));
      return;
    }
    self->invoke(message);
    return;
  }
  if (route.starts_with("/api/")) {
    set_text(message, SOUP_STATUS_NOT_FOUND, "Not found.");
    return;
  }
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
    soup_message_headers_replace(response_headers, "Allow", "GET, HEAD");
    set_text(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "Only GET reads the page.");
    return;
  }
  self->serve_asset(message, path);
}

void SoupPageServer::serve_asset(SoupServerMessage* message, const char* path) {
  const PageAsset* asset = find_page_asset(path);
  if (asset == nullptr) {
    set_text(message, SOUP_STATUS_NOT_FOUND, "Not found.");
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  std::string media_type(media_type_for(asset->path));
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(message, media_type.c_str(), SOUP_MEMORY_STATIC,
                                   asset->bytes.data(), asset->bytes.size());
}

void SoupPageServer::invoke(SoupServerMessage* message) {
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  GBytesPtr bytes(soup_message_body_flatten(body));
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  auto call = app::parse_call(std::string_view(data != nullptr ? data : "", size), "the request");
  if (!call) {
    set_json(message, SOUP_STATUS_BAD_REQUEST,
             app::answer_envelope(std::unexpected(std::move(call.error()))));
    return;
  }

  // Soup messages may be touched only on the loop thread: the call is answered from there.
  soup_server_message_pause(message);
  auto pending = std::make_shared<PendingCall>(
      GObjectPtr<SoupServerMessage>(SOUP_SERVER_MESSAGE(g_object_ref(message))));
  g_signal_connect(message, "finished", G_CALLBACK(&PendingCall::on_gone), pending.get());
  g_signal_connect(message, "disconnected", G_CALLBACK(&PendingCall::on_gone), pending.get());
  std::shared_ptr<GMainContext> context(g_main_context_ref_thread_default(), g_main_context_unref);
  app::dispatch(call->command, std::move(call->arguments), main_, sockets_,
                [pending, context](app::CommandResult result) {
                  run_on_loop(context.get(), [pending, result = std::move(result)]() mutable {
                    SoupServerMessage* message = pending->message.get();
                    g_signal_handlers_disconnect_by_data(message, pending.get());
                    if (pending->gone)
                      return;
                    set_json(message, SOUP_STATUS_OK, app::answer_envelope(std::move(result)));
                    soup_server_message_unpause(message);
                  });
                });
}

void SoupPageServer::accept_socket(SoupServer*, SoupServerMessage*, const char*,
                                   SoupWebsocketConnection* socket, gpointer self_pointer) {
  static_cast<SoupPageServer*>(self_pointer)->sockets_->add(socket);
}

}  // namespace

std::expected<std::string, std::string> random_token() {
  std::ifstream source("/dev/urandom", std::ios::binary);
  unsigned char bytes[16];
  if (!source.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    return std::unexpected(std::string("could not read random bytes from /dev/urandom"));
  }
  std::string token;
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::create(
    int port, ConnectionLimits limits) {
  auto token = random_token();
  if (!token)
    return std::unexpected(token.error());
  auto server = std::make_unique<SoupPageServer>(std::move(*token), limits);
  if (auto started = server->start(port); !started)
    return std::unexpected(started.error());
  return server;
}

}  // namespace pennowl::shell
