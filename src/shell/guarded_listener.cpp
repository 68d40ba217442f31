#include "shell/guarded_listener.hpp"

#include <sys/socket.h>

#include <iterator>

#include <fmt/format.h>

namespace pennowl::shell {

namespace {

// Connections taken per wake-up, so that a burst does not hold up the rest of the loop.
constexpr int k_accepts_per_wakeup = 64;
// How long accepting pauses after a failed accept: the waiting connection keeps the listener
// readable, so trying again at once would only spin.
constexpr guint k_retry_pause_ms = 100;

// Marks the remote address handed to libsoup with its client: libsoup gives that same object
// back with every message of the connection.
GQuark client_quark() {
  return g_quark_from_static_string("pennowl-guarded-client");
}

void cancel(GSourcePtr& source) {
  if (source) {
    g_source_destroy(source.get());
    source.reset();
  }
}

}  // namespace

struct GuardedListener::Client {
  GuardedListener* owner = nullptr;
  // libsoup holds the stream; a weak reference says when it lets go (and the descriptor closes).
  GSocketConnection* stream = nullptr;
  GObjectPtr<GSocketAddress> remote;
  // Running while the client has yet to finish its request.
  GSourcePtr deadline;
  bool closing = false;
  std::list<Client>::iterator self;
};

GuardedListener::GuardedListener(SoupServer* server, ConnectionLimits limits)
    : server_(server), limits_(limits), context_(g_main_context_ref_thread_default()) {}

std::expected<std::unique_ptr<GuardedListener>, std::string> GuardedListener::listen(
    SoupServer* server, int port, ConnectionLimits limits) {
  auto failure = [port](GError* raw_error) {
    GErrorPtr error(raw_error);
    return std::unexpected(
        fmt::format("could not listen on 127.0.0.1:{}: {}", port, error->message));
  };
  std::unique_ptr<GuardedListener> listener(new GuardedListener(server, limits));
  GError* raw_error = nullptr;
  listener->socket_.reset(
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &raw_error));
  if (listener->socket_ == nullptr)
    return failure(raw_error);
  GSocket* socket = listener->socket_.get();
  g_socket_set_blocking(socket, FALSE);
  GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  GObjectPtr<GSocketAddress> address(
      g_inet_socket_address_new(loopback.get(), static_cast<guint16>(port)));
  if (!g_socket_bind(socket, address.get(), TRUE, &raw_error))
    return failure(raw_error);
  // A burst of connects beyond a short backlog is dropped and retried by the client a second
  // later.
  g_socket_set_listen_backlog(socket, SOMAXCONN);
  if (!g_socket_listen(socket, &raw_error))
    return failure(raw_error);
  GObjectPtr<GSocketAddress> bound(g_socket_get_local_address(socket, &raw_error));
  if (bound == nullptr)
    return failure(raw_error);
  listener->port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));

  g_signal_connect(server, "request-read", G_CALLBACK(&GuardedListener::on_request_read),
                   listener.get());
  g_signal_connect(server, "request-finished", G_CALLBACK(&GuardedListener::on_request_finished),
                   listener.get());
  listener->start_accepting();
  return listener;
}

GuardedListener::~GuardedListener() {
  stop_accepting();
  cancel(retry_source_);
  g_signal_handlers_disconnect_by_data(server_, this);
  for (Client& client : clients_) {
    g_object_weak_unref(G_OBJECT(client.stream), &GuardedListener::on_stream_gone, &client);
    g_object_set_qdata(G_OBJECT(client.remote.get()), client_quark(), nullptr);
    cancel(client.deadline);
  }
}

void GuardedListener::trust(SoupServerMessage* message) {
  if (Client* client = client_of(message); client != nullptr)
    cancel(client->deadline);
}

void GuardedListener::start_accepting() {
  if (accept_source_ || retry_source_)
    return;
  accept_source_.reset(g_socket_create_source(socket_.get(), G_IO_IN, nullptr));
  g_source_set_callback(accept_source_.get(), G_SOURCE_FUNC(&GuardedListener::on_incoming), this,
                        nullptr);
  g_source_attach(accept_source_.get(), context_.get());
}

void GuardedListener::stop_accepting() {
  cancel(accept_source_);
}

void GuardedListener::retry_later() {
  retry_source_.reset(g_timeout_source_new(k_retry_pause_ms));
  g_source_set_callback(
      retry_source_.get(),
      [](gpointer self_pointer) -> gboolean {
        auto* self = static_cast<GuardedListener*>(self_pointer);
        // The loop holds the source while it runs and drops it on G_SOURCE_REMOVE.
        self->retry_source_.reset();
        self->start_accepting();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(retry_source_.get(), context_.get());
}

gboolean GuardedListener::on_incoming(GSocket*, GIOCondition, gpointer self) {
  static_cast<GuardedListener*>(self)->accept_pending();
  return G_SOURCE_CONTINUE;
}

void GuardedListener::accept_pending() {
  for (int taken = 0; taken < k_accepts_per_wakeup; ++taken) {
    bool full = open_clients() >= limits_.max_connections;
    if (full && idle_client() == nullptr) {
      // Every open connection is busy with a trusted request: the next ones wait in the backlog.
      stop_accepting();
      waiting_for_room_ = true;
      return;
    }
    GError* raw_error = nullptr;
    GSocket* accepted = g_socket_accept(socket_.get(), nullptr, &raw_error);
    if (accepted == nullptr) {
      GErrorPtr error(raw_error);
      if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        return;
      // Out of descriptors (or another passing failure): an idle client gives up its place, and
      // accepting starts again once a connection has closed or after a pause. The listener
      // itself is never given up.
      if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES)) {
        if (Client* idle = idle_client(); idle != nullptr)
          close_client(*idle);
      }
      stop_accepting();
      retry_later();
      return;
    }
    // The oldest connection that has not sent its request gives its place to the new one.
    if (full)
      close_client(*idle_client());
    admit(GObjectPtr<GSocket>(accepted));
  }
}

void GuardedListener::admit(GObjectPtr<GSocket> socket) {
  GObjectPtr<GSocketAddress> local(g_socket_get_local_address(socket.get(), nullptr));
  GObjectPtr<GSocketAddress> remote(g_socket_get_remote_address(socket.get(), nullptr));
  if (local == nullptr || remote == nullptr)
    return;  // the client hung up already
  GObjectPtr<GSocketConnection> stream(g_socket_connection_factory_create_connection(socket.get()));

  Client& client = clients_.emplace_back();
  client.owner = this;
  client.stream = stream.get();
  client.remote = std::move(remote);
  client.self = std::prev(clients_.end());
  g_object_set_qdata(G_OBJECT(client.remote.get()), client_quark(), &client);
  g_object_weak_ref(G_OBJECT(stream.get()), &GuardedListener::on_stream_gone, &client);
  arm(client);
  // On failure, dropping the stream below closes it and forgets the client.
  GError* raw_error = nullptr;
  if (!soup_server_accept_iostream(server_, G_IO_STREAM(stream.get()), local.get(),
                                   client.remote.get(), &raw_error)) {
    GErrorPtr error(raw_error);
  }
}

GuardedListener::Client* GuardedListener::idle_client() {
  for (Client& client : clients_) {
    if (client.deadline && !client.closing)
      return &client;
  }
  return nullptr;
}

void GuardedListener::arm(Client& client) {
  cancel(client.deadline);
  client.deadline.reset(g_timeout_source_new(static_cast<guint>(limits_.request_time.count())));
  g_source_set_callback(
      client.deadline.get(),
      [](gpointer client_pointer) -> gboolean {
        auto* late = static_cast<Client*>(client_pointer);
        late->owner->close_client(*late);
        return G_SOURCE_REMOVE;
      },
      &client, nullptr);
  g_source_attach(client.deadline.get(), context_.get());
}

void GuardedListener::close_client(Client& client) {
  if (client.closing)
    return;
  cancel(client.deadline);
  client.closing = true;
  ++closing_;
  // libsoup reads the end of the stream, closes it and lets go of it.
  g_socket_shutdown(g_socket_connection_get_socket(client.stream), TRUE, TRUE, nullptr);
}

void GuardedListener::forget(Client& client) {
  g_object_set_qdata(G_OBJECT(client.remote.get()), client_quark(), nullptr);
  cancel(client.deadline);
  if (client.closing)
    --closing_;
  clients_.erase(client.self);
  // A descriptor is free again: accept at once rather than after the rest of a pause.
  if (retry_source_) {
    cancel(retry_source_);
    start_accepting();
  }
  if (waiting_for_room_ && open_clients() < limits_.max_connections) {
    waiting_for_room_ = false;
    start_accepting();
  }
}

GuardedListener::Client* GuardedListener::client_of(SoupServerMessage* message) const {
  GSocketAddress* remote = soup_server_message_get_remote_address(message);
  if (remote == nullptr)
    return nullptr;
  auto* client = static_cast<Client*>(g_object_get_qdata(G_OBJECT(remote), client_quark()));
  return client != nullptr && client->owner == this && !client->closing ? client : nullptr;
}

void GuardedListener::on_request_read(SoupServer*, SoupServerMessage* message, gpointer self) {
  // The request is in; answering it is the server's part.
  static_cast<GuardedListener*>(self)->trust(message);
}

void GuardedListener::on_request_finished(SoupServer*, SoupServerMessage* message,
                                          gpointer self_pointer) {
  // A connection kept open waits for its next request under the same limit.
  auto* self = static_cast<GuardedListener*>(self_pointer);
  if (Client* client = self->client_of(message); client != nullptr)
    self->arm(*client);
}

void GuardedListener::on_stream_gone(gpointer client_pointer, GObject*) {
  auto* client = static_cast<Client*>(client_pointer);
  client->owner->forget(*client);
}

}  // namespace pennowl::shell
