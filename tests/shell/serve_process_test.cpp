// Runs the real `pennowl serve` and talks to it over loopback, the way a browser would (and the
// way a hostile local client would).
#include <curl/curl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/curl.hpp"
#include "platform/open_file_limit.hpp"
#include "raw_connection.hpp"
#include "shell/guarded_listener.hpp"
#include "temp_folder.hpp"

namespace {

using nlohmann::json;
using pennowl::testing::RawConnection;
using pennowl::testing::status_of;
using pennowl::testing::TemporaryFolder;

// status stays 0 when no response came; headers holds each raw line as curl delivers it, status
// line included; bytes_sent counts only bytes pulled from a streamed body.
struct Answer {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
  curl_off_t bytes_sent = 0;
};

// send picks the body from these fields: a non-negative streamed_size forces a POST of zeros,
// otherwise `body` goes out only when method is "POST".
struct Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;
  std::string body;
  // A body of this many zero bytes, sent from a callback, instead of `body`.
  curl_off_t streamed_size = -1;
};

// curl write callback; returning size * count tells curl every byte was taken, and a smaller
// return would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Keeps each header line whole, with its line ending, so tests can match a header with starts_with
// on its name.
size_t collect_header(char* data, size_t size, size_t count, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * count);
  return size * count;
}

// left counts down to the end of the body; sent counts up, so after the transfer it shows how much
// curl actually pulled before the server answered.
struct ZeroSource {
  curl_off_t left;
  curl_off_t sent = 0;
};

// Returns 0 once left reaches 0, which curl takes as the end of the body. Example: left 10 with a
// 16-byte buffer gives a chunk of 10 and left 0, and the next call gives 0.
size_t send_zeros(char* buffer, size_t size, size_t count, void* source_pointer) {
  auto* source = static_cast<ZeroSource*>(source_pointer);
  size_t chunk = std::min<size_t>(size * count, static_cast<size_t>(source->left));
  std::fill(buffer, buffer + chunk, '\0');
  source->left -= static_cast<curl_off_t>(chunk);
  source->sent += static_cast<curl_off_t>(chunk);
  return chunk;
}

// Starts `pennowl serve` with its own data folder and reads the first line it prints to learn its
// port and token; destruction kills and reaps it.
class ServeProcess {
 public:
  // `descriptor_limit`: the soft and hard limit on open descriptors the program starts with.
  explicit ServeProcess(std::optional<rlimit> descriptor_limit = std::nullopt)
      : descriptor_limit_(descriptor_limit) {
    // stdout is piped so the constructor can read the address line.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    // XDG_DATA_HOME points the program at this object's temporary folder, so its data and any
    // files the tests write stay there.
    g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", data_.path().c_str(), TRUE);
    if (descriptor_limit_) {
      // The child setup runs in the child before the program starts, so setrlimit changes only the
      // program's limits; the pointer is into a member, which outlives the spawn.
      g_subprocess_launcher_set_child_setup(
          launcher,
          [](gpointer limit) { ::setrlimit(RLIMIT_NOFILE, static_cast<const rlimit*>(limit)); },
          &*descriptor_limit_, nullptr);
    }
    // Port 0 lets the kernel pick a free port, which is why the port has to be read from the
    // printed address.
    std::string program = PENNOWL_BINARY_DIR "/pennowl";
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawn(launcher, &error, program.c_str(), "serve", "--port",
                                           "0", nullptr);
    g_object_unref(launcher);
    if (process_ == nullptr) {
      ADD_FAILURE() << "could not start " << program << ": " << error->message;
      g_error_free(error);
      return;
    }
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    // Blocks until the program prints a line or closes stdout; a null line means it printed
    // nothing.
    char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    g_object_unref(lines);
    if (line == nullptr) {
      ADD_FAILURE() << "pennowl serve printed no address";
      return;
    }
    address_ = line;
    g_free(line);
    unsigned port_number = 0;
    // %64s writes at most 64 characters plus the terminator into 65 bytes. When the line does not
    // match, port_ stays 0 and token_ empty, which the tests check through port() > 0.
    char token[65] = {};
    if (std::sscanf(address_.c_str(), "http://127.0.0.1:%u/?token=%64s", &port_number, token) ==
        2) {
      port_ = static_cast<int>(port_number);
      token_ = token;
    }
  }

  ~ServeProcess() {
    if (process_ != nullptr) {
      // force_exit sends SIGKILL; the wait reaps the child so no zombie is left behind.
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
  }

  const std::string& address() const { return address_; }
  std::string pid() const {
    // GLib gives the pid as a string, or null once the process has ended, in which case this gives
    // an empty string.
    const char* id = process_ != nullptr ? g_subprocess_get_identifier(process_) : nullptr;
    return id != nullptr ? id : "";
  }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const TemporaryFolder& data() const { return data_; }
  // The server's own address, as a Host header value that it accepts.
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

  // Each call builds its own curl handle, header list and zero source, so threads calling it at
  // once share only the port and token.
  Answer send(const Request& request) const {
    Answer answer;
    pennowl::platform::CurlHandle owned_curl(curl_easy_init());
    CURL* curl = owned_curl.get();
    std::string url = fmt::format("http://127.0.0.1:{}{}", port_, request.path);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // NOPROXY "*" keeps proxy settings from the environment from redirecting the loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // A 30-second cap fails the test instead of hanging it when the server never answers.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    pennowl::platform::CurlList headers;
    for (const std::string& header : request.headers)
      headers.reset(curl_slist_append(headers.release(), header.c_str()));
    // Declared outside the branch because curl reads from it during curl_easy_perform below.
    ZeroSource zeros{request.streamed_size};
    if (request.streamed_size >= 0) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, request.streamed_size);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &send_zeros);
      curl_easy_setopt(curl, CURLOPT_READDATA, &zeros);
    } else if (request.method == "POST") {
      // POSTFIELDS does not copy, so request.body must live until perform returns; the explicit
      // size lets the body hold any bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    CURLcode code = curl_easy_perform(curl);
    // EXPECT rather than ASSERT so a failed transfer still returns an Answer, whose status is then
    // 0.
    EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code) << " for " << url;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.bytes_sent = zeros.sent;
    return answer;
  }

  std::string token_header() const { return "X-Pennowl-Token: " + token_; }

  // Sends the program `signal` and waits for it to end: its exit status when it ended by
  // itself, nothing when the signal killed it.
  std::optional<int> end_with(int signal) {
    // The wait blocks until the program ends; get_if_exited is false when the signal itself killed
    // it.
    g_subprocess_send_signal(process_, signal);
    g_subprocess_wait(process_, nullptr, nullptr);
    if (!g_subprocess_get_if_exited(process_))
      return std::nullopt;
    return g_subprocess_get_exit_status(process_);
  }

  // POST /api/invoke with the token.
  Answer invoke(const json& call) const {
    return send(
        {"POST", "/api/invoke", {token_header(), "Content-Type: application/json"}, call.dump()});
  }

 private:
  TemporaryFolder data_;
  std::optional<rlimit> descriptor_limit_;
  GSubprocess* process_ = nullptr;
  std::string address_;
  int port_ = 0;
  std::string token_;
};

// One server is shared by every test of the suite, so those tests each write to their own file
// name in its data folder.
class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServeProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServeProcess* server_;
};
ServeProcess* ServeTest::server_ = nullptr;

json parsed(const Answer& answer) {
  // With exceptions off, a body that is not JSON parses to a discarded value, so comparisons fail
  // instead of throwing out of the test.
  return json::parse(answer.body, nullptr, false);
}

TEST_F(ServeTest, PrintsALoopbackAddressWithAFreshRandomToken) {
  ASSERT_GT(server_->port(), 0) << server_->address();
  EXPECT_EQ(server_->token().size(), 32u);
  // 32 characters, all lowercase hex digits.
  EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second program, started and killed inside this test, must get its own token and port.
  ServeProcess second;
  EXPECT_NE(second.token(), server_->token());
  EXPECT_NE(second.port(), server_->port());
}

// Asked to end, as by Ctrl-C or a service manager, the program ends by itself (so the model
// host can keep what it read of the chat) rather than being cut short by the signal.
TEST(ServeEndTest, EndsByItselfWhenAskedTo) {
  for (int signal : {SIGTERM, SIGINT}) {
    // A fresh program for each signal, since each one ends its program.
    ServeProcess server;
    ASSERT_GT(server.port(), 0) << server.address();
    EXPECT_EQ(server.end_with(signal), 0) << strsignal(signal);
  }
}

TEST_F(ServeTest, AnswersCommandsUnknownNamesAndBadArguments) {
  Answer stopped = server_->invoke({{"command", "stop_heartbeat"}});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(parsed(stopped), json({{"ok", "Heartbeat stopped"}}));

  // The name differs only in case from a known command, and an empty args object is accepted; an
  // unknown command still answers 200 with an error body.
  Answer unknown = server_->invoke({{"command", "Stop_heartbeat"}, {"args", json::object()}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(parsed(unknown), json({{"error", "command Stop_heartbeat not found"}}));

  Answer rejected =
      server_->invoke({{"command", "start_heartbeat"}, {"args", {{"intervalMinutes", "5"}}}});
  EXPECT_EQ(rejected.status, 200);
  json body = parsed(rejected);
  ASSERT_TRUE(body.contains("error")) << rejected.body;
  EXPECT_TRUE(body["error"].get<std::string>().starts_with(
      "invalid argument intervalMinutes for command start_heartbeat"))
      << rejected.body;
}

TEST_F(ServeTest, ACommandThatRunsChangesFiles) {
  // The probe the refusal tests rely on: with the token, write_file does write.
  std::filesystem::path target = server_->data() / "written.txt";
  // Unlike the refusal tests, this call carries the token and the server's own Host, so the write
  // takes place.
  Answer written = server_->invoke(
      {{"command", "write_file"}, {"args", {{"path", target.string()}, {"content", "hello"}}}});
  EXPECT_EQ(parsed(written), json({{"ok", nullptr}})) << written.body;
  EXPECT_EQ(pennowl::testing::read_file(target), "hello");
}

TEST_F(ServeTest, RefusedRequestsRunNothing) {
  std::filesystem::path target = server_->data() / "refused.txt";
  // Every case sends this same call, so if any refused case ran it, the file would exist and that
  // case and every later one would fail.
  json call = {{"command", "write_file"}, {"args", {{"path", target.string()}, {"content", "x"}}}};
  std::string own_host = "Host: " + server_->host();
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string path = "/api/invoke";
  };
  // The token counts only in the X-Pennowl-Token header, and only exactly; a cookie or the query
  // string carrying it is refused, as are a foreign or wrong-port Host or Origin and an opaque
  // Origin.
  const Case cases[] = {
      {"no token", {}},
      {"wrong token", {"X-Pennowl-Token: " + std::string(32, '0')}},
      {"token with a suffix", {server_->token_header() + "0"}},
      {"token in a foreign cookie", {"Cookie: other=" + server_->token()}},
      {"token in the cookie it once had", {"Cookie: pennowl_token=" + server_->token()}},
      {"token in the address", {}, "/api/invoke?token=" + server_->token()},
      {"foreign Host", {server_->token_header(), "Host: evil.example"}},
      {"Host on another port", {server_->token_header(), "Host: 127.0.0.1:1"}},
      {"foreign Origin", {server_->token_header(), "Origin: http://evil.example"}},
      {"Origin on another port", {server_->token_header(), "Origin: http://127.0.0.1:1"}},
      {"opaque Origin", {server_->token_header(), "Origin: null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = c.headers;
    headers.push_back("Content-Type: application/json");
    // A Host header given in a case replaces the one curl would send; without one, curl sends the
    // server's own address.
    Answer answer = server_->send({"POST", c.path, headers, call.dump()});
    EXPECT_EQ(answer.status, 403);
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// Sent over a raw connection, since curl would send only one Host header.
TEST_F(ServeTest, ARequestWithTwoHostHeadersIsRefused) {
  std::filesystem::path target = server_->data() / "two-hosts.txt";
  std::string call =
      json({{"command", "write_file"}, {"args", {{"path", target.string()}, {"content", "x"}}}})
          .dump();
  // own ends with CRLF; the token header does not, so the format string adds the line ending after
  // it.
  std::string own = "Host: " + server_->host() + "\r\n";
  const std::string host_sets[] = {
      own + own,
      "Host: evil.example\r\n" + own,
      own + "Host: evil.example\r\n",
      own + "host: localhost:" + std::to_string(server_->port()) + "\r\n",
  };
  for (const std::string& hosts : host_sets) {
    SCOPED_TRACE(hosts);
    RawConnection client(server_->port());
    ASSERT_TRUE(client.is_open());
    ASSERT_TRUE(client.send(
        fmt::format("POST /api/invoke HTTP/1.1\r\n{}{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    hosts, server_->token_header(), call.size(), call)));
    // The server closes the connection after a refusal, so reading to the end gives the whole
    // answer.
    std::string answer = client.read_to_end();
    EXPECT_EQ(status_of(answer), 400) << answer;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  // The same call with one Host header runs: the refusals above were for the second one.
  RawConnection client(server_->port());
  ASSERT_TRUE(
      client.send(fmt::format("POST /api/invoke HTTP/1.1\r\n{}{}\r\nContent-Length: {}\r\n\r\n{}",
                              own, server_->token_header(), call.size(), call)));
  EXPECT_EQ(status_of(client.read_to_end()), 200);
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(ServeTest, ThePageLoadsWithoutTheTokenAtEitherLoopbackName) {
  std::string port = std::to_string(server_->port());
  const std::vector<std::string> accepted[] = {
      {},
      {"Host: localhost:" + port},
      {"Origin: http://127.0.0.1:" + port},
      {"Origin: http://localhost:" + port},
  };
  for (const auto& headers : accepted) {
    SCOPED_TRACE(headers.empty() ? "no extra header" : headers.back());
    Answer answer = server_->send({"GET", "/", headers, ""});
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("<html"), std::string::npos);
  }
  const std::vector<std::string> refused[] = {
      {"Host: evil.example"},
      {"Host: 127.0.0.1:1"},
      {"Origin: http://evil.example"},
  };
  for (const auto& headers : refused) {
    SCOPED_TRACE(headers.back());
    EXPECT_EQ(server_->send({"GET", "/", headers, ""}).status, 403);
  }
  // Shows that the Host localhost:port also works for a call carrying the token.
  Answer by_localhost = server_->send({"POST",
                                       "/api/invoke",
                                       {server_->token_header(), "Host: localhost:" + port},
                                       R"({"command":"stop_heartbeat"})"});
  EXPECT_EQ(parsed(by_localhost), json({{"ok", "Heartbeat stopped"}})) << by_localhost.body;
}

TEST_F(ServeTest, ThePageAndItsFilesSetNoCookieAndAskForNoReferrer) {
  // The page is asked for with the token in the address, as the printed link gives it.
  Answer page = server_->send({"GET", "/?token=" + server_->token(), {}, ""});
  ASSERT_EQ(page.status, 200);
  std::size_t script_at = page.body.find("src=\"./");
  ASSERT_NE(script_at, std::string::npos) << page.body;
  // path_start lands on the slash after the dot, so src="./app.js" gives the path "/app.js".
  std::size_t path_start = script_at + std::string_view("src=\".").size();
  std::string script_path =
      page.body.substr(path_start, page.body.find('"', path_start) - path_start);
  Answer script = server_->send({"GET", script_path, {}, ""});
  EXPECT_EQ(script.status, 200) << script_path;

  // The page and the script are each checked for no Set-Cookie line and a Referrer-Policy:
  // no-referrer line.
  for (const Answer* answer : {&page, &script}) {
    bool no_referrer = false;
    for (const std::string& header : answer->headers) {
      EXPECT_FALSE(header.starts_with("Set-Cookie:")) << header;
      no_referrer = no_referrer || header.starts_with("Referrer-Policy: no-referrer");
    }
    EXPECT_TRUE(no_referrer);
  }
  Answer missing = server_->send({"GET", "/no-such-file.js", {}, ""});
  EXPECT_EQ(missing.status, 404);
}

TEST_F(ServeTest, RefusesOversizeBodiesBeforeReadingThem) {
  Answer answer = server_->send(
      {"POST", "/api/invoke", {server_->token_header()}, "", 256ll * 1024 * 1024 + 1});
  EXPECT_EQ(answer.status, 413);
  // The answer came before the body: nowhere near 256 MiB went over the socket.
  EXPECT_LT(answer.bytes_sent, 1024 * 1024);
}

TEST_F(ServeTest, MalformedCallsAreAnsweredWithoutRunningAnything) {
  // Not JSON, an array, no command, a non-string command, and args that are not an object.
  const std::string bodies[] = {"not json", "[1,2]", "{\"args\":{}}", "{\"command\":5}",
                                "{\"command\":\"stop_heartbeat\",\"args\":[1]}"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Answer answer = server_->send({"POST", "/api/invoke", {server_->token_header()}, body});
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(parsed(answer).contains("error")) << answer.body;
  }
  Answer wrong_method = server_->send({"GET", "/api/invoke", {server_->token_header()}, ""});
  // /api/invoke answers only POST.
  EXPECT_EQ(wrong_method.status, 405);
}

TEST_F(ServeTest, DeepBodiesAreRefusedAndLoneSurrogatesRead) {
  // 50,000 opening brackets then 50,000 closing ones, far past the 512 levels the error names.
  std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  Answer refused = server_->send({"POST",
                                  "/api/invoke",
                                  {server_->token_header()},
                                  R"({"command":"stop_heartbeat","args":{"x":)" + deep + "}}"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(parsed(refused), json({{"error", "the request is nested deeper than 512 levels"}}));

  // What a page's JSON.stringify writes for a string holding half of a surrogate pair.
  Answer odd = server_->send(
      {"POST", "/api/invoke", {server_->token_header()}, R"({"command":"stop\ud800"})"});
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(parsed(odd), json({{"error", "command stop\uFFFD not found"}}));

  // The server still answers normally after the refused and odd bodies.
  Answer after = server_->invoke({{"command", "stop_heartbeat"}});
  EXPECT_EQ(parsed(after), json({{"ok", "Heartbeat stopped"}}));
}

TEST_F(ServeTest, TheEventSocketNeedsTheToken) {
  // The headers of a WebSocket handshake with a fixed key.
  const std::vector<std::string> upgrade = {"Connection: Upgrade", "Upgrade: websocket",
                                            "Sec-WebSocket-Version: 13",
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  // No token at all, then the token in the query but with a foreign Origin, then the token only in
  // a cookie; each is refused.
  Answer refused = server_->send({"GET", "/api/events", upgrade, ""});
  EXPECT_EQ(refused.status, 403);
  Answer foreign = server_->send(
      {"GET",
       "/api/events?token=" + server_->token(),
       {upgrade[0], upgrade[1], upgrade[2], upgrade[3], "Origin: http://evil.example"},
       ""});
  EXPECT_EQ(foreign.status, 403);
  Answer by_cookie = server_->send({"GET",
                                    "/api/events",
                                    {upgrade[0], upgrade[1], upgrade[2], upgrade[3],
                                     "Cookie: pennowl_token=" + server_->token()},
                                    ""});
  EXPECT_EQ(by_cookie.status, 403);
}

TEST_F(ServeTest, FailingCallsDoNotDisturbCallsInFlight) {
  // Calls sent together, some failing, each get their own answer.
  struct Case {
    json call;
    json expected;
  };
  const Case cases[] = {
      {{{"command", "stop_heartbeat"}}, {{"ok", "Heartbeat stopped"}}},
      {{{"command", "no_such_command"}}, {{"error", "command no_such_command not found"}}},
      {{{"command", "read_file"}, {"args", {{"path", "/nonexistent/x.txt"}}}}, nullptr},
      {{{"command", "list_models"}}, {{"ok", json::array()}}},
  };
  std::vector<std::thread> threads;
  // Twelve calls, three of each case in turn (i % 4 picks the case); sized before the threads
  // start so each thread writes only its own slot and nothing reallocates.
  std::vector<Answer> answers(std::size(cases) * 3);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // i is captured by value so each thread keeps its own index after the loop moves on.
    threads.emplace_back(
        [&, i] { answers[i] = server_->invoke(cases[i % std::size(cases)].call); });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Case& c = cases[i % std::size(cases)];
    SCOPED_TRACE(c.call.dump());
    EXPECT_EQ(answers[i].status, 200);
    if (c.expected.is_null()) {
      EXPECT_TRUE(parsed(answers[i]).contains("error")) << answers[i].body;
    } else {
      EXPECT_EQ(parsed(answers[i]), c.expected);
    }
  }
}

// The soft and hard limits on open descriptors of a running process, as /proc shows them.
std::optional<std::pair<std::string, std::string>> descriptor_limits_of(const std::string& pid) {
  // The row reads "Max open files" then the soft limit, the hard limit and a units column; the
  // first two fields are kept as text, which may be "unlimited".
  std::ifstream limits("/proc/" + pid + "/limits");
  constexpr std::string_view k_row = "Max open files";
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with(k_row)) {
      std::istringstream fields(line.substr(k_row.size()));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      return std::pair(soft, hard);
    }
  }
  // No such row, as when the file could not be opened.
  return std::nullopt;
}

// Counts connections whose drain returns true, that is, ones the server has closed or that failed;
// what they received is discarded.
std::size_t closed_by_server(std::vector<RawConnection>& connections) {
  std::string ignored;
  return static_cast<std::size_t>(std::count_if(
      connections.begin(), connections.end(), [&](RawConnection& c) { return c.drain(ignored); }));
}

const json k_quick_call = {{"command", "stop_heartbeat"}};
const json k_quick_answer = {{"ok", "Heartbeat stopped"}};

TEST(ServeUnderLoadTest, AFloodOfIdleConnectionsDoesNotStopCalls) {
  // The flood takes more descriptors than the usual soft limit in this process as well.
  auto own_limit = pennowl::platform::raise_open_file_limit();
  ASSERT_TRUE(own_limit) << own_limit.error();
  const std::size_t cap = pennowl::shell::ConnectionLimits{}.max_connections;
  const std::size_t flood = cap + 100;
  // 256 descriptors of headroom beyond the flood for the test's own files and the curl
  // connections.
  if (*own_limit < flood + 256)
    GTEST_SKIP() << "a hard limit of " << *own_limit << " descriptors leaves no room for the flood";
  // The program starts with the usual soft limit of 1024, which the flood alone would exhaust.
  rlimit usual{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
  // Only the soft limit is lowered, to 1024 or the hard limit if that is lower, so the program can
  // raise it back.
  usual.rlim_cur = std::min<rlim_t>(1024, usual.rlim_max);
  ServeProcess server(usual);
  ASSERT_GT(server.port(), 0) << server.address();
  auto limits = descriptor_limits_of(server.pid());
  ASSERT_TRUE(limits) << "no limits for process " << server.pid();
  // The program must have raised its soft limit to its hard one on starting.
  EXPECT_EQ(limits->first, limits->second) << "the soft limit was not raised to the hard one";

  std::vector<RawConnection> idle;
  idle.reserve(flood);
  // Each connect completes in the kernel before the server accepts, so every connection opens even
  // beyond what the server keeps.
  for (std::size_t i = 0; i < flood; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().is_open()) << "connection " << i;
  }
  Answer during = server.invoke(k_quick_call);
  EXPECT_EQ(parsed(during), k_quick_answer) << during.body;
  // The oldest idle connections gave their places to newer ones, the call's among them.
  EXPECT_GE(closed_by_server(idle), flood - cap + 1);

  // Destroying the connections closes them, and the server must still answer afterwards.
  idle.clear();
  Answer after = server.invoke(k_quick_call);
  EXPECT_EQ(parsed(after), k_quick_answer) << after.body;
}

TEST(ServeUnderLoadTest, AcceptsAgainAfterRunningOutOfDescriptors) {
  // So few descriptors, soft and hard, that a flood runs the program out of them long before
  // its connection cap.
  ServeProcess server(rlimit{64, 64});
  ASSERT_GT(server.port(), 0) << server.address();
  std::vector<RawConnection> idle;
  // 100 connections, well past 64 descriptors; they open even when the program cannot accept them.
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().is_open()) << "connection " << i;
  }
  // Idle connections are given up only when an accept finds no descriptor free.
  std::size_t closed = 0;
  // Polls about every 10 ms for up to 1000 tries, stopping at the first closed connection.
  for (int tries = 0; tries < 1000 && closed == 0; ++tries) {
    closed = closed_by_server(idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(closed, 0u) << "the flood never ran the program out of descriptors";

  idle.clear();
  Answer after = server.invoke(k_quick_call);
  EXPECT_EQ(parsed(after), k_quick_answer) << after.body;
  // And it does the work that needs descriptors of its own.
  std::filesystem::path target = server.data() / "after-the-flood.txt";
  // write_file opens a file, so this shows the program got descriptors back for its own work, not
  // just for accepting.
  Answer written = server.invoke(
      {{"command", "write_file"}, {"args", {{"path", target.string()}, {"content", "ok"}}}});
  EXPECT_EQ(parsed(written), json({{"ok", nullptr}})) << written.body;
}

}  // namespace
