/*
 * Tests model downloads over HTTPS against an in-process test server. A resolver maps both test
 * host names to the server's port, and the client trusts the test certificates through their
 * authority file. Each test registers answers for paths on the shared server and calls
 * download_model_with through the fixture's download helper. It then checks the returned model or
 * error text, the recorded progress events, the requests the server logged after a marked count,
 * and what is left in the models folder. The server, certificates and their folder are made once
 * per suite, so tests replace path handlers and count requests from an index; each test gets its
 * own data directory and sink.
 */
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/factory_reset.hpp"
#include "app/model_download.hpp"
#include "doubles.hpp"
#include "http_server.hpp"
#include "loopback_resolvers.hpp"
#include "platform/local_time.hpp"
#include "platform/sha256.hpp"
#include "runtime/library/download.hpp"
#include "runtime/library/model_library.hpp"
#include "temp_folder.hpp"

namespace pennowl::app {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TestCertificates;
using testing::TestHttpServer;

// Both names are put in the test certificates and mapped by the resolver to the local server, so
// https addresses on either host reach it.
constexpr std::string_view k_host = "models.example.org";
constexpr std::string_view k_storage = "storage.example.net";
// This is k_host followed by k_path, so a handler registered for k_path answers it, and the model
// is named after its last segment, tiny-model.gguf.
constexpr std::string_view k_address =
    "https://models.example.org/tiny/resolve/main/tiny-model.gguf";
// Handlers are keyed by path alone, so this path is what tests register to answer k_address.
constexpr std::string_view k_path = "/tiny/resolve/main/tiny-model.gguf";

// A file that starts like a GGUF model (magic, version 3) and goes on with fixed noise; large
// enough to arrive in many pieces.
const std::string& model_bytes() {
  // Built on the first call and kept for the life of the process, so every test and model_sha256
  // see the same bytes.
  static const std::string bytes = [] {
    std::string text("GGUF\x03\x00\x00\x00", 8);
    // The fixed seed gives the same bytes on each run, so the checksum is stable; the mask keeps
    // the low byte of each draw, and the loop stops at 3 * 1024 * 1024 + 77 = 3,145,805 bytes.
    std::mt19937 noise(23);
    while (text.size() < 3 * 1024 * 1024 + 77) text.push_back(static_cast<char>(noise() & 0xff));
    return text;
  }();
  return bytes;
}

// The digest is dereferenced unchecked; tests pass it as the checksum a correct download must
// match.
std::string model_sha256() {
  return *platform::sha256_hex(model_bytes());
}

// The file, or the part asked for by a "bytes=N-" range.
HttpResponse file_answer(const std::string& bytes, const HttpRequest& request) {
  HttpResponse response;
  response.content_type = "application/octet-stream";
  // Header names are looked up in lower case, the same way the tests read
  // requests[n].headers["range"].
  auto range = request.headers.find("range");
  if (range == request.headers.end()) {
    response.body = bytes;
    return response;
  }
  std::string_view text = range->second;
  std::uint64_t first = 0;
  // Only the "bytes=N-" form is read: the prefix is dropped unchecked, and from_chars takes the
  // leading digits; if none parse, first stays 0 and the whole file goes back as a 206.
  text.remove_prefix(std::string_view("bytes=").size());
  std::from_chars(text.data(), text.data() + text.size(), first);
  response.status = 206;
  response.headers = {
      {"Content-Range", fmt::format("bytes {}-{}/{}", first, bytes.size() - 1, bytes.size())}};
  // first must not be past the file's size, or substr throws.
  response.body = bytes.substr(first);
  return response;
}

// Headers announcing the whole file, then only its first `sent` bytes, then the connection ends.
HttpResponse cut_answer(const std::string& bytes, size_t sent) {
  HttpResponse response;
  // The raw answer replaces the formatted one: the headers announce the whole length, but only
  // `sent` bytes follow before the connection ends, which the resume tests use as a dropped
  // connection.
  response.raw = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
      bytes.size());
  response.raw->append(bytes, 0, sent);
  return response;
}

// The location may be absolute or relative; the redirect tests chain these answers across both
// hosts.
HttpResponse redirect(std::string location) {
  HttpResponse response;
  response.status = 302;
  response.headers = {{"Location", std::move(location)}};
  return response;
}

HttpResponse binary(std::string body) {
  HttpResponse response;
  response.content_type = "application/octet-stream";
  response.body = std::move(body);
  return response;
}

// The type defaults to text/html, so an error body looks like a web page, as in the HTML sign-in
// case.
HttpResponse status(int code, std::string body, std::string type = "text/html") {
  HttpResponse response;
  response.status = code;
  response.content_type = std::move(type);
  response.body = std::move(body);
  return response;
}

class ModelDownload : public ::testing::Test {
 protected:
  // Runs once per suite: the server keeps certificates_ and uses it until TearDownTestSuite. A
  // failing ASSERT here only returns early and leaves server_ null, which SetUp then reports in
  // every test.
  static void SetUpTestSuite() {
    folder_ = new testing::TemporaryFolder();
    auto certificates =
        TestCertificates::create(folder_->path(), {std::string(k_host), std::string(k_storage)});
    ASSERT_TRUE(certificates.has_value()) << certificates.error();
    certificates_ = new TestCertificates(*certificates);
    auto https = TestHttpServer::start(certificates_);
    ASSERT_TRUE(https.has_value()) << https.error();
    // release passes ownership into server_, which TearDownTestSuite deletes.
    server_ = https->release();
  }

  static void TearDownTestSuite() {
    // Deleted in reverse order of creation: the server before the certificates it uses, and both
    // before the folder that holds the certificate files.
    delete server_;
    delete certificates_;
    delete folder_;
  }

  void SetUp() override { ASSERT_TRUE(server_ != nullptr) << "the test server did not start"; }

  web::DownloadOptions network() const {
    // Fresh options are built on each call: only the two test host names are mapped, and both go
    // to the server's port.
    auto mapping = std::make_shared<testing::MappingResolver>(
        std::vector<std::string>{std::string(k_host), std::string(k_storage)}, 0, server_->port());
    web::DownloadOptions options{web::FetchOptions{
        std::make_shared<testing::MixedResolver>(mapping), certificates_->authority_file.string()}};
    // A 20 ms pause keeps retried requests from slowing the tests.
    options.retry_pause = std::chrono::milliseconds(20);
    return options;
  }

  std::expected<runtime::ModelInfo, std::string> download(
      std::string_view address, std::optional<std::string> sha256 = std::nullopt,
      std::optional<std::uint64_t> size = std::nullopt) {
    // The free-space callback reads free_space when it runs, so a test can lower the field before
    // calling download.
    runtime::DownloadSettings settings{
        [this](const fs::path&) -> std::expected<std::uint64_t, std::string> { return free_space; },
        &platform::system_clock()};
    // events collects the download_progress payloads the tests inspect.
    return download_model_with(address, sha256, size, events, network(), settings);
  }

  // Every name in the models folder, hidden ones too.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload a missing folder gives an empty list instead of throwing; the
    // names are sorted so comparisons don't depend on directory order.
    for (const auto& entry : fs::directory_iterator(runtime::models_folder(), error))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // This is what the library lists, unlike folder_names; the restart test uses the difference to
  // show a partial file that is present but not listed.
  std::vector<std::string> listed_models() const {
    std::vector<std::string> names;
    for (const runtime::ModelInfo& model : runtime::list_models()) names.push_back(model.name);
    return names;
  }

  // The shared server's log covers every test in the suite, so each test takes a count first and
  // reads only later requests; first must not exceed the log's size.
  std::vector<HttpRequest> requests_since(size_t first) const {
    auto all = server_->requests();
    return std::vector<HttpRequest>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  }

  testing::ScopedDataDir data;
  testing::RecordingSink events;
  // 100 GiB by default, so only the free-space test runs short of room.
  std::uint64_t free_space = 100ull * 1024 * 1024 * 1024;

  static testing::TemporaryFolder* folder_;
  static TestCertificates* certificates_;
  static TestHttpServer* server_;
};

// These start null, so SetUp can tell when suite setup failed.
testing::TemporaryFolder* ModelDownload::folder_ = nullptr;
TestCertificates* ModelDownload::certificates_ = nullptr;
TestHttpServer* ModelDownload::server_ = nullptr;

TEST_F(ModelDownload, AWholeFileArrivesWithProgressAndTheRightChecksumAndIsListed) {
  const std::string& bytes = model_bytes();
  server_->handle(std::string(k_path),
                  [&](const HttpRequest& request) { return file_answer(bytes, request); });
  // Passing both the checksum and the size makes the download verify each of them.
  auto model = download(k_address, model_sha256(), bytes.size());
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(model->name, "tiny-model.gguf");
  EXPECT_EQ(model->size, bytes.size());
  EXPECT_EQ(testing::read_file(runtime::models_folder() / "tiny-model.gguf"), bytes);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"tiny-model.gguf"});
  EXPECT_EQ(listed_models(), std::vector<std::string>{"tiny-model.gguf"});

  // The progress events must start at 0 bytes, never go down, and end at the full size with no
  // seconds left.
  auto progress = events.payloads("download_progress");
  ASSERT_GE(progress.size(), 2u);
  std::uint64_t before = 0;
  for (const Json& payload : progress) {
    EXPECT_EQ(payload["address"], k_address);
    EXPECT_EQ(payload["name"], "tiny-model.gguf");
    EXPECT_EQ(payload["total"], bytes.size());
    EXPECT_TRUE(payload["speed"].is_number_unsigned());
    EXPECT_GE(payload["bytes"].get<std::uint64_t>(), before);
    before = payload["bytes"].get<std::uint64_t>();
  }
  EXPECT_EQ(progress.front()["bytes"], 0);
  EXPECT_EQ(progress.back()["bytes"], bytes.size());
  EXPECT_EQ(progress.back()["seconds_left"], 0);

  // The same address again is a second copy beside the first, never a replacement.
  auto again = download(k_address);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->name, "tiny-model (2).gguf");
  EXPECT_EQ(testing::read_file(runtime::models_folder() / "tiny-model.gguf"), bytes);
}

TEST_F(ModelDownload, RedirectsAreFollowedUpToFiveEachUnderThePolicy) {
  const std::string& bytes = model_bytes();
  // Like a model host: the address answers with a redirect to a storage host, which redirects
  // again within itself; relative and absolute locations alike.
  server_->serve("/chain/0/five.gguf", redirect("https://storage.example.net/blob/1?sig=x"));
  // The first redirect plus these four make five: /chain/0/five.gguf goes to /blob/1, then each of
  // /blob/1 to /blob/4 goes to the next, and /blob/5 sends the file.
  for (int hop = 1; hop < 5; ++hop)
    server_->serve(fmt::format("/blob/{}", hop), redirect(fmt::format("/blob/{}", hop + 1)));
  server_->handle("/blob/5",
                  [&](const HttpRequest& request) { return file_answer(bytes, request); });
  auto model = download("https://models.example.org/chain/0/five.gguf", model_sha256());
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(model->name, "five.gguf");
  EXPECT_EQ(testing::read_file(runtime::models_folder() / "five.gguf"), bytes);

  // One redirect more is refused before anything is written.
  server_->serve("/chain/extra/six.gguf", redirect("https://storage.example.net/blob/0"));
  // Entering at /blob/0 adds a sixth hop in front of the same chain, which must be refused with
  // nothing left in the folder.
  server_->serve("/blob/0", redirect("/blob/1"));
  auto six = download("https://models.example.org/chain/extra/six.gguf");
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error(), "This address cannot be downloaded: the site kept redirecting.");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"five.gguf"});
}

TEST_F(ModelDownload, ADroppedConnectionIsResumedWithARangeRequest) {
  const std::string& bytes = model_bytes();
  const size_t half = bytes.size() / 2;
  // The counter is atomic because the handler may run on a server thread rather than the test's.
  std::atomic<int> answered = 0;
  server_->handle(std::string(k_path), [&](const HttpRequest& request) {
    // The first request gets half the file and a cut connection; every later one goes to
    // file_answer, which follows the range header.
    return answered++ == 0 ? cut_answer(bytes, half) : file_answer(bytes, request);
  });
  // Only requests logged after this count are this test's.
  size_t first = server_->requests().size();
  auto model = download(k_address, model_sha256(), bytes.size());
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(testing::read_file(runtime::models_folder() / "tiny-model.gguf"), bytes);
  auto requests = requests_since(first);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.count("range"), 0u);
  // The resume asks from where the cut left off: half = 3,145,805 / 2 = 1,572,902.
  EXPECT_EQ(requests[1].headers["range"], fmt::format("bytes={}-", half));
}

TEST_F(ModelDownload, ARestartBetweenTheHalvesGoesOnFromThePartialFile) {
  const std::string& bytes = model_bytes();
  // Here the first run keeps 3,145,805 / 2 + 5 = 1,572,907 bytes.
  const size_t half = bytes.size() / 2 + 5;
  // The first run gets half the file, then the server fails until the app has been closed.
  std::atomic<bool> server_back = false;
  std::atomic<int> answered = 0;
  server_->handle(std::string(k_path), [&](const HttpRequest& request) {
    if (server_back)
      return file_answer(bytes, request);
    // Until server_back is set, the first request is cut at half and every retry gets 503, so the
    // first run fails with that status.
    return answered++ == 0 ? cut_answer(bytes, half) : status(503, "busy");
  });
  auto first_run = download(k_address, model_sha256(), bytes.size());
  ASSERT_FALSE(first_run.has_value());
  EXPECT_EQ(first_run.error(), "The server answered with error 503.");
  // The partial file's name depends only on the address, so a later run with the same address
  // finds it.
  std::string partial = runtime::partial_download_name(k_address);
  EXPECT_EQ(folder_names(), std::vector<std::string>{partial});
  EXPECT_EQ(fs::file_size(runtime::models_folder() / partial), half);
  EXPECT_TRUE(listed_models().empty());

  // A new run (nothing kept in memory but the file) asks only for the rest, and the checksum
  // over both halves comes out right.
  server_back = true;
  size_t first = server_->requests().size();
  auto second_run = download(k_address, model_sha256(), bytes.size());
  ASSERT_TRUE(second_run.has_value()) << second_run.error();
  auto requests = requests_since(first);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["range"], fmt::format("bytes={}-", half));
  EXPECT_EQ(testing::read_file(runtime::models_folder() / "tiny-model.gguf"), bytes);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"tiny-model.gguf"});
  // The last progress event counts the whole file, including the bytes kept from the first run.
  EXPECT_EQ(events.payloads("download_progress").back()["bytes"], bytes.size());
}

TEST_F(ModelDownload, FailuresAreClearAndLeaveNoFileBehind) {
  const std::string& bytes = model_bytes();
  // A port with no listener, used below for the offline case.
  auto closed = testing::unused_port();
  ASSERT_TRUE(closed.has_value());
  struct Case {
    std::string label;
    HttpResponse answer;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
    std::string error;
  };
  // This is the checksum of different content, so the served bytes cannot match it.
  std::string other_sha = *platform::sha256_hex("another file");
  const Case cases[] = {
      {"wrong checksum", binary(bytes), other_sha, std::nullopt,
       "The downloaded file does not match its SHA-256 checksum, so it was deleted. The address "
       "may give another file than the one expected."},
      {"an HTML page", status(200, "<!doctype html><html><body>Sign in</body></html>"),
       std::nullopt, std::nullopt, "This address does not give a GGUF model file."},
      {"an old GGUF version", binary(std::string("GGUF\x01\x00\x00\x00", 8) + "rest"), std::nullopt,
       std::nullopt, "This address does not give a GGUF model file."},
      {"a short file", binary("GGU"), std::nullopt, std::nullopt,
       "This address does not give a GGUF model file."},
      {"a server error", status(404, "no such file"), std::nullopt, std::nullopt,
       "The server answered with error 404."},
      {"another size", binary(bytes), std::nullopt, bytes.size() + 1,
       fmt::format("The file at this address has {} bytes, but {} were expected, so it was not "
                   "downloaded.",
                   bytes.size(), bytes.size() + 1)},
      {"a redirect to a private address", redirect("https://intranet.example.com/tiny.gguf"),
       std::nullopt, std::nullopt,
       "This address cannot be downloaded: that address is not a public website."},
      {"a redirect to http", redirect("http://models.example.org/tiny.gguf"), std::nullopt,
       std::nullopt, "This address cannot be downloaded: only https addresses can be downloaded."},
  };
  // Each case in turn replaces the answer for the same path. Each must fail after exactly one
  // request and leave the models folder empty, with no partial file either.
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    server_->serve(std::string(k_path), one.answer);
    size_t first = server_->requests().size();
    auto model = download(k_address, one.sha256, one.size);
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error(), one.error);
    EXPECT_EQ(requests_since(first).size(), 1u) << "the failure is final, not retried";
    EXPECT_TRUE(folder_names().empty());
  }

  // No network: nothing answers where the host is.
  web::DownloadOptions nowhere = network();
  // Only k_host is mapped, and it goes to the closed port; the default settings replace the
  // fixture's free-space callback.
  nowhere.network.resolver = std::make_shared<testing::MappingResolver>(
      std::vector<std::string>{std::string(k_host)}, 0, *closed);
  runtime::DownloadSettings settings = runtime::default_download_settings();
  auto offline =
      download_model_with(k_address, std::nullopt, std::nullopt, events, nowhere, settings);
  ASSERT_FALSE(offline.has_value());
  EXPECT_TRUE(offline.error().starts_with("Could not connect to models.example.org ("))
      << offline.error();
  EXPECT_TRUE(offline.error().ends_with("Check the internet connection and try again."))
      << offline.error();
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(ModelDownload, AddressesThatCannotBeDownloadedAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string address;
    std::optional<std::string> sha256;
    std::string error;
  };
  const Case cases[] = {
      {"http://models.example.org/tiny.gguf", std::nullopt,
       "Only https addresses can be downloaded."},
      {"https://models.example.org/tiny.bin", std::nullopt,
       "That address does not end with the name of a .gguf model file."},
      {"https://models.example.org/folder/", std::nullopt,
       "That address does not end with the name of a .gguf model file."},
      {"https://models.example.org/%2e%2e%2fup.gguf", std::nullopt,
       "That address does not end with the name of a .gguf model file."},
      {"https://models.example.org/.hidden.gguf", std::nullopt,
       "That address does not end with the name of a .gguf model file."},
      {"https://models.example.org/tiny.gguf", "abc",
       "A SHA-256 checksum is 64 characters, each a digit or a letter from a to f."},
  };
  // The count is taken before all the cases, so none of them, nor the loopback address below, may
  // reach the server.
  size_t first = server_->requests().size();
  for (const Case& one : cases) {
    SCOPED_TRACE(one.address);
    auto model = download(one.address, one.sha256);
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error(), one.error);
  }
  // A literal loopback address is checked by the start of its message only.
  auto local = download("https://127.0.0.1/tiny.gguf");
  ASSERT_FALSE(local.has_value());
  EXPECT_TRUE(local.error().starts_with("That is not an address Pennowl can download from"))
      << local.error();
  EXPECT_EQ(requests_since(first).size(), 0u);
}

TEST_F(ModelDownload, NotEnoughFreeSpaceIsFoundBeforeTheBytesCome) {
  const std::string& bytes = model_bytes();
  server_->handle(std::string(k_path),
                  [&](const HttpRequest& request) { return file_answer(bytes, request); });
  // 1 MiB free is less than the 3,145,805-byte file, both when the caller gives the size and when
  // the server announces it.
  free_space = 1024 * 1024;
  size_t first = server_->requests().size();
  // With the size known beforehand, no request is made at all.
  auto known = download(k_address, std::nullopt, bytes.size());
  ASSERT_FALSE(known.has_value());
  EXPECT_EQ(known.error(),
            "There is not enough free disk space for this model: it needs 3 MB more, and only 1 MB "
            "is free.");
  EXPECT_EQ(requests_since(first).size(), 0u);
  // Without it, the size the server announces decides, before the body is written.
  auto announced = download(k_address);
  ASSERT_FALSE(announced.has_value());
  EXPECT_EQ(announced.error(), known.error());
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(ModelDownload, ACancelStopsTheDownloadAndLeavesNothingBehind) {
  const std::string& bytes = model_bytes();
  server_->handle(std::string(k_path),
                  [&](const HttpRequest& request) { return file_answer(bytes, request); });
  // The callback cancels from inside the first progress event past 0 bytes, so the cancel lands
  // while the body is arriving; it is cleared after the download returns.
  events.on_event([](const testing::RecordingSink::Event& event) {
    if (event.name == "download_progress" && event.payload["bytes"].get<std::uint64_t>() > 0) {
      EXPECT_TRUE(cancel_download(k_address).has_value());
    }
  });
  auto model = download(k_address, model_sha256(), bytes.size());
  events.on_event(nullptr);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error(), "The download was cancelled.");
  EXPECT_TRUE(folder_names().empty());
  EXPECT_TRUE(listed_models().empty());
}

TEST_F(ModelDownload, ThePartialFileOfAnotherRunBlocksASecondDownloadAndGoesWithAReset) {
  const std::string& bytes = model_bytes();
  fs::create_directories(runtime::models_folder());
  std::string partial = runtime::partial_download_name(k_address);
  fs::path partial_path = runtime::models_folder() / partial;
  // A 1000-byte leftover is planted under the partial name that a download of k_address would use.
  testing::write_file(partial_path, bytes.substr(0, 1000));
  {
    // Another process downloads this address: it holds the partial file's lock.
    int held = ::open(partial_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // flock locks belong to the open file description, so this separate descriptor holds the lock
    // against the code under test even within the same process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto second = download(k_address);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "This model is already being downloaded in another Pennowl window.");
    auto cancel = cancel_download(k_address);
    ASSERT_FALSE(cancel.has_value());
    EXPECT_EQ(cancel.error(),
              "This model is being downloaded in another Pennowl window; cancel it there.");
    ::close(held);
  }
  // The refused download and the refused cancel left the held partial file untouched at 1000
  // bytes.
  EXPECT_EQ(fs::file_size(partial_path), 1000u);

  // Once nothing holds it, a factory reset that keeps the models removes it.
  testing::write_file(runtime::models_folder() / "kept.gguf", "GGUF");
  // ModelFiles::keep keeps kept.gguf but removes the leftover partial file.
  auto reset = factory_reset(ModelFiles::keep);
  ASSERT_TRUE(reset.has_value()) << reset.error();
  EXPECT_EQ(folder_names(), std::vector<std::string>{"kept.gguf"});
}

TEST_F(ModelDownload, ACancelWithNoDownloadRunningRemovesWhatAnEarlierOneLeft) {
  fs::create_directories(runtime::models_folder());
  // The partial file looks like what an earlier, interrupted run left for this address.
  testing::write_file(runtime::models_folder() / runtime::partial_download_name(k_address),
                      model_bytes().substr(0, 1000));
  ASSERT_TRUE(cancel_download(k_address).has_value());
  EXPECT_TRUE(folder_names().empty());
  // Nothing to cancel is not a failure.
  EXPECT_TRUE(cancel_download(k_address).has_value());
}

}  // namespace
}  // namespace pennowl::app
