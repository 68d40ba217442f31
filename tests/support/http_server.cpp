/*
 * Builds the loopback servers the tests fetch from. TestCertificates::create calls `openssl` to
 * make a throwaway authority and a server certificate signed by it. TestHttpServer::start runs a
 * libsoup server on its own thread with a private GMainContext and hands the chosen port back
 * through a promise before returning. Each request is copied into an HttpRequest, added to the
 * shared request log and answered by the handler registered for its exact path; one mutex guards
 * the handler map and the log, since tests use them from another thread. SilentListener and
 * unused_port both start from one helper that binds a socket to a free loopback port.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace pennowl::testing {

namespace {

// Wraps text in single quotes for the shell and closes the quote around each embedded quote, so
// it's becomes 'it'\''s'. Paths go through this because run_openssl hands a single command string
// to the shell.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Output is thrown away, so a failure reports only the command; any non-zero status from
// std::system counts as a failure, including openssl not being found.
std::expected<void, std::string> run_openssl(const std::string& arguments) {
  std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    return std::unexpected("openssl failed: " + command);
  }
  return {};
}

// Lower-cases ASCII letters only, whatever the locale, so that header names are stored the way
// HttpRequest::headers promises.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Three openssl steps in order: a self-signed authority, then a key and signing request for the
// server, then the authority signs that request with the extensions file. Each step needs files
// made by the earlier ones, and the first failure ends the sequence. The authority key, the
// request and the extensions file stay in the folder.
std::expected<TestCertificates, std::string> TestCertificates::create(
    const std::filesystem::path& folder, const std::vector<std::string>& host_names) {
  TestCertificates files{folder / "authority.pem", folder / "server.pem", folder / "server.key"};
  std::filesystem::path authority_key = folder / "authority.key";
  std::filesystem::path request = folder / "server.csr";
  std::filesystem::path extensions = folder / "server.ext";
  {
    // The list always ends with the IP entry, so the comma after each host name is followed by an
    // entry: hosts {"a.test"} give subjectAltName=DNS:a.test,IP:127.0.0.1.
    std::ofstream out(extensions);
    out << "subjectAltName=";
    for (const std::string& name : host_names) out << "DNS:" << name << ",";
    out << "IP:127.0.0.1\n";
    out << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  // A P-256 EC key for both certificates, unencrypted (-nodes), so the server loads it without a
  // passphrase.
  const std::string key_options = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (auto made = run_openssl(
          "req -x509 " + key_options + " -keyout " + shell_quote(authority_key) + " -out " +
          shell_quote(files.authority_file) +
          " -days 2 -subj '/CN=Pennowl Test Authority' -addext "
          "'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
      !made) {
    return std::unexpected(made.error());
  }
  if (auto made = run_openssl("req " + key_options + " -keyout " + shell_quote(files.key_file) +
                              " -out " + shell_quote(request) + " -subj '/CN=Pennowl Test Server'");
      !made) {
    return std::unexpected(made.error());
  }
  if (auto made = run_openssl(
          "x509 -req -in " + shell_quote(request) + " -CA " + shell_quote(files.authority_file) +
          " -CAkey " + shell_quote(authority_key) + " -CAcreateserial -days 2 -out " +
          shell_quote(files.certificate_file) + " -extfile " + shell_quote(extensions));
      !made) {
    return std::unexpected(made.error());
  }
  return files;
}

// Shared between the test thread and the server thread; the mutex guards handlers and requests.
// The context and loop are made before the thread starts and released by the destructor after the
// join.
struct TestHttpServer::State {
  mutable std::mutex mutex;
  std::map<std::string, HttpHandler> handlers;
  std::vector<HttpRequest> requests;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

namespace {

// Takes the socket away from libsoup, so no status line or headers are added; the bytes go out as
// they are and the connection is closed. Write errors are ignored, and if the connection cannot be
// taken, nothing is sent.
void write_raw(SoupServerMessage* message, const std::string& bytes) {
  GIOStream* stream = soup_server_message_steal_connection(message);
  if (stream == nullptr)
    return;
  GOutputStream* output = g_io_stream_get_output_stream(stream);
  g_output_stream_write_all(output, bytes.data(), bytes.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(stream, nullptr, nullptr);
  g_object_unref(stream);
}

// Runs on the server thread for every path, because the handler was registered with a null path.
// The handler is called after the lock is released, so it may call handle or requests without
// deadlocking. The request is logged even when no handler matches.
void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                gpointer user) {
  auto& state = *static_cast<TestHttpServer::State*>(user);
  HttpRequest request;
  request.method = soup_server_message_get_method(message);
  request.path = path;
  GUri* uri = soup_server_message_get_uri(message);
  if (const char* query = g_uri_get_query(uri))
    request.query = query;
  // A lambda with no captures converts to the plain function pointer libsoup expects, and the
  // request travels through the data pointer. A repeated header name keeps its last value.
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(message),
      [](const char* name, const char* value, gpointer data) {
        static_cast<HttpRequest*>(data)->headers[lower(name)] = value;
      },
      &request);
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  if (GBytes* bytes = soup_message_body_flatten(body)) {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // An empty body may give a null data pointer, hence the fallback to "" with size 0.
    request.body.assign(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
  }

  HttpHandler handler;
  {
    std::lock_guard lock(state.mutex);
    state.requests.push_back(request);
    if (auto found = state.handlers.find(request.path); found != state.handlers.end()) {
      handler = found->second;
    }
  }
  HttpResponse response;
  // This is a copy taken under the lock, so it stays usable even if the test replaces the handler
  // meanwhile.
  if (handler) {
    response = handler(request);
  } else {
    response.status = 404;
    response.body = "not found";
  }
  if (response.raw) {
    write_raw(message, *response.raw);
    return;
  }
  // Extra headers are appended, so repeated names are kept; a set content_type then replaces any
  // Content-Type given among them.
  soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (response.content_type) {
    soup_message_headers_replace(headers, "Content-Type", response.content_type->c_str());
  }
  SoupMessageBody* answer = soup_server_message_get_response_body(message);
  if (response.body_file) {
    // Maps the file read-only, and an unreadable file becomes a 500 with an empty body. The GBytes
    // keeps the mapping alive after the mapped-file reference is dropped.
    GMappedFile* mapped = g_mapped_file_new(response.body_file->c_str(), FALSE, nullptr);
    if (mapped == nullptr) {
      soup_server_message_set_status(message, 500, nullptr);
      return;
    }
    GBytes* bytes = g_mapped_file_get_bytes(mapped);
    g_mapped_file_unref(mapped);
    soup_message_body_append_bytes(answer, bytes);
    g_bytes_unref(bytes);
    return;
  }
  soup_message_body_append(answer, SOUP_MEMORY_COPY, response.body.data(), response.body.size());
}

}  // namespace

// Blocks on the future until the thread has either failed or is listening, so port() is valid once
// start returns. The thread holds `started` by reference, which relies on this wait.
std::expected<std::unique_ptr<TestHttpServer>, std::string> TestHttpServer::start(
    const TestCertificates* certificates, Loopback loopback) {
  std::unique_ptr<TestHttpServer> server(new TestHttpServer());
  server->state_ = std::make_unique<State>();
  State* state = server->state_.get();
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);

  std::promise<std::expected<std::uint16_t, std::string>> started;
  auto port = started.get_future();
  std::optional<TestCertificates> files;
  if (certificates != nullptr)
    files = *certificates;
  state->thread = std::thread([state, files, loopback, &started] {
    // Sources the server creates attach to this private context rather than the global default
    // one, so each server's loop runs only its own work.
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    GTlsCertificate* certificate = nullptr;
    if (files) {
      certificate = g_tls_certificate_new_from_files(files->certificate_file.c_str(),
                                                     files->key_file.c_str(), &error);
      if (certificate == nullptr) {
        started.set_value(std::unexpected(std::string("certificate: ") + error->message));
        g_error_free(error);
        g_main_context_pop_thread_default(state->context);
        return;
      }
    }
    SoupServer* soup = certificate != nullptr
                           ? soup_server_new("tls-certificate", certificate, nullptr)
                           : soup_server_new(nullptr, nullptr);
    if (certificate != nullptr)
      g_object_unref(certificate);
    soup_server_add_handler(soup, nullptr, &on_request, state, nullptr);
    // Port 0 lets the system choose a free port; HTTPS is requested exactly when certificates were
    // given.
    int options =
        (loopback == Loopback::ipv6 ? SOUP_SERVER_LISTEN_IPV6_ONLY : SOUP_SERVER_LISTEN_IPV4_ONLY) |
        (files ? SOUP_SERVER_LISTEN_HTTPS : 0);
    if (!soup_server_listen_local(soup, 0, static_cast<SoupServerListenOptions>(options), &error)) {
      started.set_value(std::unexpected(std::string("listen: ") + error->message));
      g_error_free(error);
      g_object_unref(soup);
      g_main_context_pop_thread_default(state->context);
      return;
    }
    GSList* uris = soup_server_get_uris(soup);
    // Takes the port from the first listening URI.
    auto port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    started.set_value(port);

    // Runs until the destructor's quit reaches this context.
    g_main_loop_run(state->loop);
    soup_server_disconnect(soup);
    g_object_unref(soup);
    // Let pending closes finish before the context goes away.
    while (g_main_context_iteration(state->context, FALSE)) {
    }
    g_main_context_pop_thread_default(state->context);
  });

  auto result = port.get();
  if (!result) {
    state->thread.join();
    return std::unexpected(result.error());
  }
  server->port_ = *result;
  return server;
}

// g_main_context_invoke makes g_main_loop_quit run in the server's own context. The loop and
// context are released only after the join, because the thread uses them until it ends. After a
// failed start the thread is already joined, so only they are released.
TestHttpServer::~TestHttpServer() {
  if (!state_)
    return;
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  if (state_->thread.joinable())
    state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

// Replaces any earlier handler for the path; requests that arrive afterwards use the new one.
void TestHttpServer::handle(const std::string& path, HttpHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[path] = std::move(handler);
}

// The response is copied into the lambda, and every request gets a copy of it.
void TestHttpServer::serve(const std::string& path, HttpResponse response) {
  handle(path, [response](const HttpRequest&) { return response; });
}

// Returns a snapshot; requests that arrive later do not change it.
std::vector<HttpRequest> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

namespace {

// A TCP socket bound to a free loopback port, and the port.
std::expected<std::pair<int, std::uint16_t>, std::string> bound_loopback_socket() {
  // The zeroed address has port 0, so the system picks a free port; getsockname reads the chosen
  // one back, and ntohs converts it from network byte order.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(std::string("socket failed"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return std::unexpected(std::string("bind failed"));
  }
  return std::pair{fd, ntohs(address.sin_port)};
}

}  // namespace

std::expected<std::unique_ptr<SilentListener>, std::string> SilentListener::start() {
  auto bound = bound_loopback_socket();
  if (!bound)
    return std::unexpected(bound.error());
  // The socket listens but nothing ever calls accept, so the system completes connections into the
  // queue of 16 and no data is ever sent back.
  if (::listen(bound->first, 16) != 0) {
    ::close(bound->first);
    return std::unexpected(std::string("listen failed"));
  }
  return std::unique_ptr<SilentListener>(new SilentListener(bound->first, bound->second));
}

// Closing the socket drops any connections still queued.
SilentListener::~SilentListener() {
  ::close(fd_);
}

// Closing the bound socket frees the port, so connections to it are refused until something else
// binds it.
std::expected<std::uint16_t, std::string> unused_port() {
  auto bound = bound_loopback_socket();
  if (!bound)
    return std::unexpected(bound.error());
  ::close(bound->first);
  return bound->second;
}

}  // namespace pennowl::testing
