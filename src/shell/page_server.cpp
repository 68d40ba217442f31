#include "shell/page_server.hpp"

#include <libsoup/soup.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/executor.hpp"
#include "core/json.hpp"
#include "shell/assets.hpp"
#include "shell/glib_handles.hpp"

namespace pennowl::shell {

namespace {

constexpr std::string_view k_token_cookie = "pennowl_token";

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

Json error_body(std::string text) {
  Json body = Json::object();
  body["error"] = std::move(text);
  return body;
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
    Json message = Json::object();
    message["event"] = name;
    message["payload"] = payload;
    std::weak_ptr<EventSockets> self = weak_from_this();
    run_on_loop(context_.get(), [self, text = encode_json(message)] {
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
  SoupPageServer(std::string token) : token_(std::move(token)) {}

  ~SoupPageServer() override {
    if (sockets_)
      sockets_->close_all();
    if (server_)
      soup_server_disconnect(server_.get());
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
  static void handle_request(SoupServer*, SoupServerMessage* message, const char* path,
                             GHashTable* query, gpointer self);
  static void accept_socket(SoupServer*, SoupServerMessage*, const char*,
                            SoupWebsocketConnection* socket, gpointer self);

  bool is_own_host(std::string_view host) const;
  bool is_own_origin(std::string_view origin) const;
  bool carries_token(SoupServerMessage* message, GHashTable* query) const;
  void serve_asset(SoupServerMessage* message, const char* path, GHashTable* query);
  void invoke(SoupServerMessage* message);

  std::string token_;
  int port_ = 0;
  GObjectPtr<SoupServer> server_;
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

  GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  GObjectPtr<GSocketAddress> address(
      g_inet_socket_address_new(loopback.get(), static_cast<guint16>(port)));
  GError* raw_error = nullptr;
  if (!soup_server_listen(server_.get(), address.get(), static_cast<SoupServerListenOptions>(0),
                          &raw_error)) {
    GErrorPtr error(raw_error);
    return std::unexpected(
        fmt::format("could not listen on 127.0.0.1:{}: {}", port, error->message));
  }
  struct FreeUriList {
    void operator()(GSList* list) const {
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
  };
  std::unique_ptr<GSList, FreeUriList> uris(soup_server_get_uris(server_.get()));
  if (uris != nullptr)
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
  return {};
}

bool SoupPageServer::is_own_host(std::string_view host) const {
  return host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
}

bool SoupPageServer::is_own_origin(std::string_view origin) const {
  return origin == fmt::format("http://127.0.0.1:{}", port_) ||
         origin == fmt::format("http://localhost:{}", port_);
}

bool SoupPageServer::carries_token(SoupServerMessage* message, GHashTable* query) const {
  if (query != nullptr) {
    auto* given = static_cast<const char*>(g_hash_table_lookup(query, "token"));
    if (given != nullptr && same_secret(given, token_))
      return true;
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  const char* header = soup_message_headers_get_one(headers, "X-Pennowl-Token");
  if (header != nullptr && same_secret(header, token_))
    return true;
  const char* cookies = soup_message_headers_get_list(headers, "Cookie");
  if (cookies != nullptr) {
    GHashTablePtr values(soup_header_parse_semi_param_list(cookies));
    auto* given = static_cast<const char*>(
        g_hash_table_lookup(values.get(), std::string(k_token_cookie).c_str()));
    if (given != nullptr && same_secret(given, token_))
      return true;
  }
  return false;
}

// Runs once the headers are in, before any body is read: a refused request costs nothing and
// runs nothing.
void SoupPageServer::check_request(SoupServer*, SoupServerMessage* message, const char*,
                                   GHashTable* query, gpointer self_pointer) {
  auto* self = static_cast<SoupPageServer*>(self_pointer);
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  const char* host = soup_message_headers_get_one(headers, "Host");
  if (host == nullptr || !self->is_own_host(host)) {
    refuse(message, SOUP_STATUS_FORBIDDEN, "This server answers only at its loopback address.");
    return;
  }
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin != nullptr && !self->is_own_origin(origin)) {
    refuse(message, SOUP_STATUS_FORBIDDEN, "Requests from other sites are refused.");
    return;
  }
  if (!self->carries_token(message, query)) {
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
}

void SoupPageServer::handle_request(SoupServer*, SoupServerMessage* message, const char* path,
                                    GHashTable* query, gpointer self_pointer) {
  auto* self = static_cast<SoupPageServer*>(self_pointer);
  std::string_view route = path;
  const char* method = soup_server_message_get_method(message);
  SoupMessageHeaders* response_headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(response_headers, "X-Content-Type-Options", "nosniff");
  // The token sits in the page's address; no other site may learn it from a Referer.
  soup_message_headers_replace(response_headers, "Referrer-Policy", "no-referrer");
  if (route == "/api/invoke") {
    if (method != SOUP_METHOD_POST) {
      soup_message_headers_replace(response_headers, "Allow", "POST");
      set_json(message, SOUP_STATUS_METHOD_NOT_ALLOWED, error_body("use POST to call a command"));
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
  self->serve_asset(message, path, query);
}

void SoupPageServer::serve_asset(SoupServerMessage* message, const char* path, GHashTable* query) {
  const PageAsset* asset = find_page_asset(path);
  if (asset == nullptr) {
    set_text(message, SOUP_STATUS_NOT_FOUND, "Not found.");
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  // The page's own requests for its script and style carry no token of their own.
  if (query != nullptr && g_hash_table_lookup(query, "token") != nullptr) {
    std::string cookie =
        fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", k_token_cookie, token_);
    soup_message_headers_append(headers, "Set-Cookie", cookie.c_str());
  }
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
  Json request = Json::parse(std::string_view(data != nullptr ? data : "", size), nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    set_json(message, SOUP_STATUS_BAD_REQUEST, error_body("the request must be a JSON object"));
    return;
  }
  auto command = request.find("command");
  if (command == request.end() || !command->is_string()) {
    set_json(message, SOUP_STATUS_BAD_REQUEST, error_body("the request needs a \"command\" text"));
    return;
  }
  Json arguments = Json::object();
  if (auto found = request.find("args"); found != request.end() && !found->is_null()) {
    if (!found->is_object()) {
      set_json(message, SOUP_STATUS_BAD_REQUEST, error_body("\"args\" must be a JSON object"));
      return;
    }
    arguments = std::move(*found);
  }

  // Soup messages may be touched only on the loop thread: the call is answered from there.
  soup_server_message_pause(message);
  auto pending = std::make_shared<PendingCall>(
      GObjectPtr<SoupServerMessage>(SOUP_SERVER_MESSAGE(g_object_ref(message))));
  g_signal_connect(message, "finished", G_CALLBACK(&PendingCall::on_gone), pending.get());
  g_signal_connect(message, "disconnected", G_CALLBACK(&PendingCall::on_gone), pending.get());
  std::shared_ptr<GMainContext> context(g_main_context_ref_thread_default(), g_main_context_unref);
  app::dispatch(command->get<std::string>(), std::move(arguments), main_, sockets_,
                [pending, context](app::CommandResult result) {
                  run_on_loop(context.get(), [pending, result = std::move(result)] {
                    SoupServerMessage* message = pending->message.get();
                    g_signal_handlers_disconnect_by_data(message, pending.get());
                    if (pending->gone)
                      return;
                    Json answer = Json::object();
                    if (result) {
                      answer["ok"] = *result;
                    } else {
                      answer["error"] = result.error();
                    }
                    set_json(message, SOUP_STATUS_OK, answer);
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

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::create(int port) {
  auto token = random_token();
  if (!token)
    return std::unexpected(token.error());
  auto server = std::make_unique<SoupPageServer>(std::move(*token));
  if (auto started = server->start(port); !started)
    return std::unexpected(started.error());
  return server;
}

}  // namespace pennowl::shell
