// The page's commands with a model server on another computer: the project's own llama-server,
// started with a key on a loopback port, spoken to in both kinds (llama.cpp's own endpoint and
// the OpenAI-compatible one) while no model of this computer is chosen at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/executor.hpp"
#include "doubles.hpp"
#include "http_server.hpp"
#include "platform/process.hpp"
#include "real_runtime.hpp"
#include "runtime/runtime.hpp"
#include "temp_folder.hpp"
#include "timed_dispatch.hpp"

namespace pennowl::app {
namespace {

using namespace std::chrono_literals;
using testing::RealRuntime;
using testing::RecordingSink;

// The key the server is started with and the commands are given. expect_key_kept_private searches
// every event and data file for this exact text, so any copy that got out shows up as a match.
constexpr const char* k_key = "owl-key-5e1b0c9d";
// The one line the tiny test model writes. A reply that went through one tool round is this line
// twice, joined by a blank line.
const std::string k_reply_line = "Let me look at that file for you.";

// The status and body of one plain HTTP/1.0 request (status 0 when it failed).
std::pair<int, std::string> http_get(const std::string& host, std::uint16_t port,
                                     const std::string& path, const std::string& key) {
  // The socket is closed on every path out of this function. SOCK_CLOEXEC keeps child processes
  // started later from inheriting it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  // A five-second receive limit, so a server that accepts the connection but never answers ends
  // the read loop instead of hanging the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {0, ""};
  }
  // HTTP/1.0 makes the server close the connection after its answer. That closing is what ends the
  // recv loop below, so Content-Length never needs to be read.
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n";
  // With an empty key no Authorization header is sent; /health is polled this way.
  if (!key.empty())
    request += "Authorization: Bearer " + key + "\r\n";
  request += "\r\n";
  // MSG_NOSIGNAL turns a peer that has already closed into an error return rather than a SIGPIPE
  // that would end the test process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return {0, ""};
  }
  std::string answer;
  char buffer[4096];
  // Reads until the server closes (0), an error occurs, or the receive limit runs out (-1).
  // Whatever arrived by then is kept.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  // At least "HTTP/1.x NNN", which is 12 bytes, must be there for the status to be read below.
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12)
    return {0, ""};
  size_t body = answer.find("\r\n\r\n");
  // The status starts at offset 9: in "HTTP/1.1 200 OK", bytes 0 to 8 are "HTTP/1.1 ", and atoi
  // reads 200 and stops at the space. An answer with no blank line after its headers gets an empty
  // body.
  return {std::atoi(answer.c_str() + 9), body == std::string::npos ? "" : answer.substr(body + 4)};
}

// The project's llama-server asking for the key: on a loopback port, or started by `launcher`
// (a command the server's command line is appended to) on `host`.
class KeyedServer {
 public:
  // Picks a free port and starts the server with the key, a 6144-token context, one slot and cache
  // reuse, then polls /health until it answers 200. The launcher's words come first, so with a
  // launcher the program run is the launcher's first word and the server's path becomes one of its
  // arguments.
  static std::expected<KeyedServer, std::string> start(const RealRuntime& runtime,
                                                       const std::filesystem::path& model,
                                                       std::string host = "127.0.0.1",
                                                       std::vector<std::string> launcher = {}) {
    auto port = testing::unused_port();
    if (!port)
      return std::unexpected(port.error());
    std::vector<std::string> command = std::move(launcher);
    for (std::string argument :
         {runtime.server.string(), std::string("-m"), model.string(), std::string("--host"), host,
          std::string("--port"), std::to_string(*port), std::string("--api-key"),
          std::string(k_key), std::string("-c"), std::string("6144"), std::string("-np"),
          std::string("1"), std::string("--cache-reuse"), std::string("64")})
      command.push_back(std::move(argument));
    platform::ProcessOptions options;
    options.program = command.front();
    options.arguments.assign(command.begin() + 1, command.end());
    options.standard_output = platform::OutputHandling::discard;
    auto child = platform::ChildProcess::start(options);
    if (!child)
      return std::unexpected(child.error());
    KeyedServer server(std::move(*child), std::move(host), *port);
    // 1500 tries 20 ms apart make the 30 s named in the error. A child that has already ended is
    // reported at once rather than after the full wait.
    for (int i = 0; i < 1500; ++i) {
      if (server.get("/health", "").first == 200)
        return server;
      if (server.child_.try_wait())
        return std::unexpected(std::string("llama-server ended before it was ready"));
      std::this_thread::sleep_for(20ms);
    }
    return std::unexpected(std::string("llama-server was not ready within 30 s"));
  }

  std::pair<int, std::string> get(const std::string& path, const std::string& key) const {
    return http_get(host_, port_, path, key);
  }

  std::string address() const { return "http://" + host_ + ":" + std::to_string(port_); }

  // True once no slot of the server is working on a request (its /slots report).
  bool eventually_idle() const {
    // Up to 100 reads 20 ms apart, which gives the server about two seconds to notice a closed
    // connection and free its slot.
    for (int i = 0; i < 100; ++i) {
      auto [status, body] = get("/slots", k_key);
      // The body is parsed without exceptions. A body that is not JSON gives a value that is not
      // an array, so it counts as not idle and the loop tries again.
      Json slots = Json::parse(body, nullptr, false);
      // An empty slot list is not taken as idle, so a report with no slots cannot pass.
      bool idle = status == 200 && slots.is_array() && !slots.empty();
      for (const Json& slot : slots.is_array() ? slots : Json::array())
        idle = idle && slot.contains("is_processing") && !slot["is_processing"].get<bool>();
      if (idle)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  KeyedServer(platform::ChildProcess child, std::string host, std::uint16_t port)
      : child_(std::move(child)), host_(std::move(host)), port_(port) {}
  platform::ChildProcess child_;
  std::string host_;
  std::uint16_t port_;
};

// A network namespace of the test's own joined to this one by a veth pair with private
// addresses: a server in it is reached through a real network interface, not loopback.
class PrivateNetwork {
 public:
  // Needs root and the ip tool; without them it returns an error, which the test turns into a
  // skip. Names and addresses come from the process id, so runs in parallel do not collide.
  static std::expected<std::unique_ptr<PrivateNetwork>, std::string> create() {
    std::filesystem::path ip = "/usr/sbin/ip";
    if (!std::filesystem::exists(ip))
      ip = "/sbin/ip";
    if (::geteuid() != 0 || !std::filesystem::exists(ip))
      return std::unexpected(std::string("network namespaces need root and ip(8)"));
    // The constructor is private, so std::make_unique cannot reach it.
    auto network = std::unique_ptr<PrivateNetwork>(new PrivateNetwork(ip));
    std::string id = std::to_string(::getpid());
    network->name_ = "pennowl-test-" + id;
    // Linux allows interface names of at most 15 characters. "pnw", a pid of up to seven digits
    // and one letter come to at most 11.
    network->outer_ = "pnw" + id + "a";
    std::string inner = "pnw" + id + "b";
    // A /30 of 10.0.0.0/8 of this process's own, so that two test runs never share one.
    unsigned pid = static_cast<unsigned>(::getpid());
    // For example, pid 12345 gives 200 + 45 = 245 and 12345 / 50 % 250 = 246. The prefix is then
    // "10.245.246.", with .1 outside the namespace and .2 inside it.
    std::string prefix =
        "10." + std::to_string(200 + pid % 50) + "." + std::to_string(pid / 50 % 250) + ".";
    network->outer_address_ = prefix + "1";
    network->inner_address_ = prefix + "2";
    // The order matters. The namespace must exist before the inner end is moved into it, and the
    // inner end's address and link state can only be set from inside the namespace, hence the
    // netns exec steps. The new namespace's loopback starts down and is brought up as well.
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", network->name_},
        {"link", "add", network->outer_, "type", "veth", "peer", "name", inner},
        {"link", "set", inner, "netns", network->name_},
        {"addr", "add", network->outer_address_ + "/30", "dev", network->outer_},
        {"link", "set", network->outer_, "up"},
        {"netns", "exec", network->name_, ip.string(), "addr", "add",
         network->inner_address_ + "/30", "dev", inner},
        {"netns", "exec", network->name_, ip.string(), "link", "set", inner, "up"},
        {"netns", "exec", network->name_, ip.string(), "link", "set", "lo", "up"},
    };
    // The first step that fails ends creation. The unique_ptr then destroys the object, and its
    // destructor runs the deletions for whatever was made.
    for (const auto& step : steps) {
      if (auto done = network->run(step); !done)
        return std::unexpected(done.error());
    }
    return network;
  }

  // The results of both deletions are ignored, since either thing may already be gone or may never
  // have been made.
  ~PrivateNetwork() {
    // Removing the namespace removes its end of the pair, and with it the other end.
    (void)run({"netns", "del", name_});
    (void)run({"link", "del", outer_});
  }

  const std::string& inner_address() const { return inner_address_; }
  // Words put in front of a command to run it inside the namespace. KeyedServer::start appends the
  // server's command line after them.
  std::vector<std::string> launcher() const { return {ip_.string(), "netns", "exec", name_}; }

 private:
  explicit PrivateNetwork(std::filesystem::path ip) : ip_(std::move(ip)) {}

  // Runs one ip command to the end. Standard error is captured so that a failure carries ip's own
  // message, after the first two words, such as "ip netns add: …".
  std::expected<void, std::string> run(const std::vector<std::string>& arguments) const {
    platform::ProcessOptions options;
    options.program = ip_;
    options.arguments = arguments;
    options.standard_error = platform::OutputHandling::capture;
    auto finished = platform::run_process(options);
    if (!finished)
      return std::unexpected(finished.error());
    if (!finished->succeeded())
      return std::unexpected("ip " + arguments[0] + " " + arguments[1] + ": " +
                             finished->standard_error);
    return {};
  }

  std::filesystem::path ip_;
  std::string name_;
  std::string outer_;
  std::string outer_address_;
  std::string inner_address_;
};

using Answer = TimedAnswer;

class ServerCommands : public ::testing::Test {
 protected:
  // The test is skipped when the programs are not built, but fails when the programs are there and
  // the models are not. notes.txt is the file the model's tool round reads.
  void SetUp() override {
    runtime_ = RealRuntime::find();
    if (!runtime_.has_programs())
      GTEST_SKIP() << "the runner and host are not built; run scripts/build-runner";
    ASSERT_TRUE(runtime_.has_models()) << "run scripts/make-test-model (and --looping)";
    testing::write_file(work_.path() / "notes.txt", "Buy owl food.");
  }

  // Commands go through the same table the page uses and run on the serial executor, with their
  // events recorded in sink_. The future carries the answer together with the moment it came.
  std::future<Answer> send(std::string_view name, Json arguments) {
    return dispatch_timed(name, std::move(arguments), main_, sink_);
  }
  // Blocks until the command answers and keeps only its result.
  CommandResult call(std::string_view name, Json arguments = Json::object()) {
    return send(name, std::move(arguments)).get().result;
  }

  CommandResult set_server(const std::string& address, const std::string& api,
                           const std::string& key = k_key) {
    return call("set_model_server", Json{{"address", address}, {"api", api}, {"key", key}});
  }

  // A message with no model of this computer chosen: only the server can answer it.
  Json ask(const std::string& id, const std::string& prompt = "Sam: what is in notes.txt?\nDod:") {
    // The allowed folder is the work folder that holds notes.txt. The request id is how the tests
    // pick out this request's progress events and stop it.
    return {{"prompt", prompt},
            {"allowedFolders", Json::array({work_.path().string()})},
            {"webEnabled", false},
            {"requestId", id}};
  }

  // The key appears in no event and in no file of the data folder but its own.
  void expect_key_kept_private() {
    // The payload of each recorded event, written out as JSON text, must not contain the key.
    for (const auto& event : sink_->events())
      EXPECT_EQ(event.payload.dump().find(k_key), std::string::npos) << event.name;
    // model-server.json is the one file allowed to hold the key. It is checked instead for
    // owner-only read and write (0600).
    auto own = data_dir_.path() / "model-server.json";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir_.path())) {
      if (!entry.is_regular_file() || entry.path() == own)
        continue;
      EXPECT_EQ(testing::read_file(entry.path()).find(k_key), std::string::npos) << entry.path();
    }
    struct stat info {};
    ASSERT_EQ(::stat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
  }

  RealRuntime runtime_;
  testing::ScopedDataDir data_dir_;
  testing::TemporaryFolder work_;
  SerialExecutor main_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// One server serves both API kinds in turn. Each pass saves the setting, checks what is reported
// back, asks for a reply, reads the status and tests the connection.
TEST_F(ServerCommands, BothKindsStreamAReplyWithAToolRoundAndTheStatusNamesTheServer) {
  auto server = KeyedServer::start(runtime_, runtime_.tiny_model);
  ASSERT_TRUE(server) << server.error();
  for (std::string api : {"llama", "openai"}) {
    SCOPED_TRACE(api);
    auto saved = set_server(server->address(), api);
    ASSERT_TRUE(saved) << saved.error();
    // model is null because none was chosen. hasKey says a key is kept without showing it.
    // unencrypted is expected to be false for a loopback address.
    EXPECT_EQ(*saved, (Json{{"address", server->address()},
                            {"api", api},
                            {"model", nullptr},
                            {"hasKey", true},
                            {"unencrypted", false}}));
    // model_server reads the saved setting back in the same shape that saving it returned.
    EXPECT_EQ(*call("model_server"), *saved);

    auto reply = call("ask_agent", ask(api));
    ASSERT_TRUE(reply) << reply.error();
    // The file tag of the first text was answered by reading the file, and the model called again.
    EXPECT_EQ(*reply, k_reply_line + "\n\n" + k_reply_line);
    bool streamed = false;
    // Every progress event for this request must be a prefix of the final reply, so the streamed
    // text only ever grows.
    for (const Json& payload : sink_->payloads("reply_progress")) {
      if (payload["requestId"] == api) {
        streamed = true;
        EXPECT_TRUE(
            (k_reply_line + "\n\n" + k_reply_line).starts_with(payload["text"].get<std::string>()))
            << payload;
      }
    }
    EXPECT_TRUE(streamed);

    Json status = *call("model_status");
    EXPECT_EQ(status["server"]["address"], server->address());
    EXPECT_EQ(status["state"], "not_loaded") << "no model of this computer was loaded";
    ASSERT_FALSE(status["last_call"].is_null());
    // The read and reused tokens of the last call must add up to more than 10, which shows the
    // server's token figures reached the status.
    EXPECT_GT(status["last_call"]["read_tokens"].get<std::int64_t>() +
                  status["last_call"]["reused_tokens"].get<std::int64_t>(),
              10);

    auto tested = call("test_model_server", Json{{"address", server->address()}, {"api", api}});
    ASSERT_TRUE(tested) << tested.error();
    // Only the first ten characters of the test's text are compared with the reply line.
    EXPECT_TRUE(k_reply_line.starts_with(tested->get<std::string>().substr(0, 10))) << *tested;
  }
  // Checked once, after both passes, so it covers the events and files of both kinds.
  expect_key_kept_private();
}

TEST_F(ServerCommands, StopClosesTheConnectionAndTheServersSlotIsIdleAgain) {
  // The looping model keeps writing until it is stopped.
  auto server = KeyedServer::start(runtime_, runtime_.looping_model);
  ASSERT_TRUE(server) << server.error();
  for (std::string api : {"llama", "openai"}) {
    SCOPED_TRACE(api);
    ASSERT_TRUE(set_server(server->address(), api));
    auto pending = send("ask_agent", ask(api, "Sam: tell me a story\nDod:"));
    // Waits for this request's first progress event, so the stop reaches a reply that is already
    // streaming.
    ASSERT_TRUE(sink_->wait_for_request_event("reply_progress", api));
    auto stop = send("stop_reply", Json{{"requestId", api}});
    // Taken after the stop is sent. answer.at is stamped when the reply's answer came, so the
    // difference runs from the stop to the answer.
    auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_EQ(pending.wait_for(1s), std::future_status::ready) << "the stop took over a second";
    Answer answer = pending.get();
    EXPECT_LT(answer.at - stopped_at, 1s);
    EXPECT_TRUE(stop.get().result);
    ASSERT_TRUE(answer.result) << answer.result.error();
    std::string text = answer.result->get<std::string>();
    // A stopped reply keeps the text written so far and ends with a "(stopped)" marker.
    EXPECT_TRUE(text.starts_with("Once")) << text;
    EXPECT_TRUE(text.ends_with("\n\n(stopped)")) << text;
    // The slot becoming idle shows that the server stopped generating once the connection was
    // closed.
    EXPECT_TRUE(server->eventually_idle()) << "the server went on writing the stopped reply";
  }

  // The Test of Settings is stopped the same way.
  auto pending = send("test_model_server",
                      Json{{"address", server->address()}, {"api", "llama"}, {"requestId", "t"}});
  // Its reply is short, so the stop is sent as soon as the test is known to run.
  bool stop_taken = false;
  // stop_reply is refused until the test request is known. It is tried again every 5 ms until it
  // is taken or the test answers first.
  while (!stop_taken && pending.wait_for(5ms) != std::future_status::ready)
    stop_taken = call("stop_reply", Json{{"requestId", "t"}}).has_value();
  ASSERT_TRUE(stop_taken) << "the test ended before it could be stopped";
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
  auto tested = pending.get().result;
  ASSERT_FALSE(tested);
  // A stopped test is reported as an error with this fixed text.
  EXPECT_EQ(tested.error(), "The test was stopped.");
  EXPECT_TRUE(server->eventually_idle());
  expect_key_kept_private();
}

TEST_F(ServerCommands, AWrongKeyAndADeadPortAreNamedWithTheAddress) {
  auto server = KeyedServer::start(runtime_, runtime_.tiny_model);
  ASSERT_TRUE(server) << server.error();
  auto dead_port = testing::unused_port();
  ASSERT_TRUE(dead_port);
  std::string dead = "http://127.0.0.1:" + std::to_string(*dead_port);
  struct Case {
    std::string address;
    std::string api;
    std::string key;
    std::string error_start;
  };
  // Each case fixes only the start of the error, and each start names the address. For the dead
  // port the rest of the message comes from the failed connection.
  const Case cases[] = {
      {server->address(), "llama", "wrong-key",
       "The model server at " + server->address() + " refused the key (HTTP 401)."},
      {server->address(), "openai", "wrong-key",
       "The model server at " + server->address() + " refused the key (HTTP 401)."},
      {server->address(), "llama", "",
       "The model server at " + server->address() + " asks for a key (HTTP 401)."},
      {dead, "openai", k_key, "The model server at " + dead + " could not be reached: "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(call("set_model_server", Json{{"address", ""}}));  // no key kept from before
    ASSERT_TRUE(set_server(c.address, c.api, c.key));
    auto reply = call("ask_agent", ask("failing"));
    ASSERT_FALSE(reply) << c.error_start;
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
    // The key must not appear in the error, even when it was the one refused.
    EXPECT_EQ(reply.error().find(k_key), std::string::npos);
  }
  expect_key_kept_private();
}

TEST_F(ServerCommands, TheSameReplyComesFromAServerAcrossARealNetworkInterface) {
  auto network = PrivateNetwork::create();
  if (!network)
    GTEST_SKIP() << "no network namespace of the test's own: " << network.error();
  // The server is bound to the inner address and started inside the namespace, so it is reached
  // from here through the veth pair.
  auto server = KeyedServer::start(runtime_, runtime_.tiny_model, (*network)->inner_address(),
                                   (*network)->launcher());
  ASSERT_TRUE(server) << server.error();
  auto saved = set_server(server->address(), "llama");
  ASSERT_TRUE(saved) << saved.error();
  // A private-network address is expected not to be flagged as unencrypted.
  EXPECT_EQ((*saved)["unencrypted"], false) << "a private network address";
  auto reply = call("ask_agent", ask("across"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, k_reply_line + "\n\n" + k_reply_line);
  EXPECT_FALSE(sink_->payloads("reply_progress").empty());
}

}  // namespace
}  // namespace pennowl::app
