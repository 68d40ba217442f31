#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <list>
#include <memory>
#include <string>

#include "shell/glib_handles.hpp"

namespace pennowl::shell {

// What one local client may hold of the loopback server.
struct ConnectionLimits {
  // Connections open at once. At the cap a new connection takes the place of the oldest one
  // that has not sent its request yet; when every open connection is busy with a trusted
  // request, new ones wait in the backlog until one closes.
  std::size_t max_connections = 1000;
  // How long a connection has to send its request headers (for a request without the token:
  // the whole request) before it is closed; counted afresh for each request on a connection.
  std::chrono::milliseconds request_time = std::chrono::seconds(10);
};

// Listens on 127.0.0.1 and accepts the connections of a SoupServer itself. libsoup's own
// listener stops for good at the first accept that fails (no descriptor free), and it neither
// caps connections nor closes a client that never finishes its request; this one pauses
// briefly and accepts again, gives an idle connection's place to a new one, and closes
// connections that are too slow to say what they want.
class GuardedListener {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free port) with the system's full backlog and starts
  // accepting on the calling thread's default main context.
  static std::expected<std::unique_ptr<GuardedListener>, std::string> listen(
      SoupServer* server, int port, ConnectionLimits limits);
  ~GuardedListener();
  GuardedListener(const GuardedListener&) = delete;
  GuardedListener& operator=(const GuardedListener&) = delete;

  int port() const { return port_; }

  // The request on `message` carries the token: its connection is no longer timed out or given
  // up for a new one (a call that waits minutes for its answer, the event socket).
  void trust(SoupServerMessage* message);

 private:
  struct Client;

  GuardedListener(SoupServer* server, ConnectionLimits limits);

  void start_accepting();
  void stop_accepting();
  void retry_later();
  void accept_pending();
  void admit(GObjectPtr<GSocket> socket);
  // The oldest client that has yet to send its request, if any.
  Client* idle_client();
  void arm(Client& client);
  void close_client(Client& client);
  void forget(Client& client);
  Client* client_of(SoupServerMessage* message) const;
  std::size_t open_clients() const { return clients_.size() - closing_; }

  static gboolean on_incoming(GSocket*, GIOCondition, gpointer self);
  static void on_request_read(SoupServer*, SoupServerMessage* message, gpointer self);
  static void on_request_finished(SoupServer*, SoupServerMessage* message, gpointer self);
  static void on_stream_gone(gpointer client, GObject*);

  SoupServer* server_;
  ConnectionLimits limits_;
  GMainContextPtr context_;
  GObjectPtr<GSocket> socket_;
  int port_ = 0;
  GSourcePtr accept_source_;
  GSourcePtr retry_source_;
  // Accepting stopped because every open connection is busy; it starts again when one closes.
  bool waiting_for_room_ = false;
  // In the order they were accepted.
  std::list<Client> clients_;
  // Clients already told to close whose streams libsoup has not let go of yet.
  std::size_t closing_ = 0;
};

}  // namespace pennowl::shell
