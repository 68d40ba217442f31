// The cross-built Windows libraries, each used for real in the way the program uses it, so that
// a library built without a piece the program needs (Schannel, ICU's data, a curl option) fails
// here under Wine rather than deep inside a subsystem's test.

// Winsock before anything that may bring in <windows.h> (and with it the old winsock.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks build features only: the SSL flag and backend name come from curl_version_info, and the
// protocol list is copied into strings so gmock can compare it.
TEST(WindowsCurl, IsBuiltWithSchannelAndTheProtocolsTheProgramAsksFor) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_THAT(std::string(info->ssl_version), HasSubstr("Schannel"));
  std::vector<std::string> protocols;
  // info->protocols ends with a null pointer, which stops the loop.
  for (const char* const* protocol = info->protocols; *protocol != nullptr; ++protocol) {
    protocols.emplace_back(*protocol);
  }
  EXPECT_THAT(protocols, ::testing::IsSupersetOf({"http", "https"}));
}

// Each setopt only has to be accepted by this build. No transfer is performed, so the resolve and
// connect-to entries are never used.
TEST(WindowsCurl, AcceptsEveryOptionTheProgramSets) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(handle);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
      curl_slist_append(nullptr, "example.org:443:93.184.215.14"), curl_slist_free_all);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(
      curl_slist_append(nullptr, "example.org:443:93.184.215.14:443"), curl_slist_free_all);
  CURL* h = handle.get();
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"), CURLE_OK);
  // "10-" asks for the bytes from offset 10 to the end.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RANGE, "10-"), CURLE_OK);
  // Only the protocols the build keeps: FTP was left out on purpose.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp"), CURLE_UNSUPPORTED_PROTOCOL);
}

// One HTTP exchange with a loopback listener: the answer it sends, whatever it is asked.
class LoopbackServer {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one, which getsockname
  // reads back. If any step fails, port_ stays 0 and no thread starts, and the test checks for
  // that before using the server.
  LoopbackServer() {
    WSADATA data;
    // started_ records whether WSACleanup is owed; the socket is created whatever the result.
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(listener_, 1) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
      // The worker blocks in accept until a client connects.
      thread_ = std::jthread([this] { answer_once(); });
    }
  }
  // Closing the listener first makes a still-blocked accept return INVALID_SOCKET, so the join
  // cannot hang when no client ever came.
  ~LoopbackServer() {
    closesocket(listener_);
    if (thread_.joinable())
      thread_.join();
    if (started_)
      WSACleanup();
  }
  // The worker thread captures this, so the server must not be copied.
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // The request as it came, once the exchange is over.
  const std::string& request() {
    // Joining first orders this read after the worker's last write, so the caller sees the whole
    // request and no data race occurs.
    if (thread_.joinable())
      thread_.join();
    return request_;
  }

 private:
  void answer_once() {
    SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET)
      return;
    std::array<char, 1024> buffer{};
    // Reads until the blank line that ends the headers, which is the whole request for a GET. If
    // recv returns zero or an error, the loop ends with whatever arrived.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      int received = recv(client, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (received <= 0)
        break;
      request_.append(buffer.data(), static_cast<size_t>(received));
    }
    // Content-Length 5 matches "hello", and Connection: close together with the shutdown tells
    // curl the reply is complete.
    constexpr std::string_view answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    send(client, answer.data(), static_cast<int>(answer.size()), 0);
    shutdown(client, SD_SEND);
    closesocket(client);
  }

  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::string request_;
  std::jthread thread_;
};

// The curl write callback returns size*count to show that every byte was taken; curl aborts the
// transfer on any other value.
size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The fetch opens its own sockets (to check the address it connects to) and pins names with
// CURLOPT_RESOLVE; both must work through Winsock.
curl_socket_t open_counted_socket(void* opened, curlsocktype, curl_sockaddr* address) {
  // Counts every socket curl asks for. The test expects exactly one, which shows this callback
  // replaced curl's own socket creation.
  ++*static_cast<int*>(opened);
  return socket(address->family, address->socktype, address->protocol);
}

// The name smoke.test needs no DNS, because CURLOPT_RESOLVE pins it for the server's port. NOPROXY
// "*" keeps any proxy setting out of the path.
TEST(WindowsCurl, FetchesFromALoopbackServerThroughItsOwnSocketAndAPinnedName) {
  LoopbackServer server;
  ASSERT_NE(server.port(), 0) << "no loopback listener";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(handle);
  // The entry has the form host:port:address. It must match the URL's host and port, because the
  // pin applies only to that pair.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
      curl_slist_append(nullptr, fmt::format("smoke.test:{}:127.0.0.1", server.port()).c_str()),
      curl_slist_free_all);
  std::string body;
  int opened = 0;
  CURL* h = handle.get();
  const std::string url = fmt::format("http://smoke.test:{}/page", server.port());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_counted_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &opened);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Twenty seconds bounds the wait if the server thread never answers.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20'000L);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(opened, 1);
  // This call joins the server thread before the request is inspected.
  const std::string& request = server.request();
  EXPECT_THAT(request, HasSubstr("GET /page HTTP/1.1\r\n"));
  // The Host header carries the pinned name, not the address it resolved to.
  EXPECT_THAT(request, HasSubstr(fmt::format("Host: smoke.test:{}", server.port())));
}

// Converts ICU's UTF-16 string to UTF-8 so it can be compared with std::string expectations.
std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

TEST(WindowsIcu, MapsCaseWithItsData) {
  struct Case {
    std::string text;
    std::string upper;
    std::string folded;
  };
  const Case cases[] = {
      {"straße", "STRASSE", "strasse"},
      {"İstanbul", "İSTANBUL", "i̇stanbul"},
      {"ΣΊΣΥΦΟΣ", "ΣΊΣΥΦΟΣ", "σίσυφοσ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(c.text);
    // Each call works on a copy, because toUpper and foldCase change the string in place; the root
    // locale keeps Turkish-specific rules out.
    EXPECT_EQ(utf8(icu::UnicodeString(text).toUpper(icu::Locale::getRoot())), c.upper);
    EXPECT_EQ(utf8(icu::UnicodeString(text).foldCase()), c.folded);
  }
}

// Nontransitional processing keeps ß and encodes it, so "faß.de" gets a punycode label instead of
// becoming "fass.de". CHECK_BIDI adds the bidi rule check.
TEST(WindowsIcu, TurnsInternationalNamesIntoTheirAsciiForm) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &status), uidna_close);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  struct Case {
    std::string name;
    std::string ascii;
  };
  const Case cases[] = {
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.example", "xn--bcher-kva.example"},
      {"faß.de", "xn--fa-hia.de"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 256 bytes holds each of these names, and the returned length counts the bytes written.
    std::array<char, 256> out{};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // Reset for each case, because ICU functions do nothing when status already holds an error.
    status = U_ZERO_ERROR;
    int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), c.name.data(), static_cast<int32_t>(c.name.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    // Label errors are reported in info.errors while status stays successful, so both are checked.
    EXPECT_EQ(info.errors, 0u);
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(length)), c.ascii);
  }
}

// In windows-1252 byte 0x80 decodes to the euro sign, which ISO-8859-15 places at 0xA4; Shift_JIS
// needs a two-byte sequence for one character.
TEST(WindowsIcu, ConvertsLegacyEncodingsAndKnowsCharacterProperties) {
  struct Case {
    const char* encoding;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"windows-1252", "caf\xe9 \x80", "café €"},
      {"Shift_JIS", "\x82\xa0", "あ"},
      {"ISO-8859-15", "\xa4", "€"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(c.encoding, &status),
                                                                 ucnv_close);
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    icu::UnicodeString text(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), converter.get(),
                            status);
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    EXPECT_EQ(utf8(text), c.text);
  }
  // Property lookups also read ICU's data and are checked directly.
  EXPECT_TRUE(u_isalpha(0x00DF));
  EXPECT_TRUE(u_isUWhiteSpace(0x3000));
  EXPECT_EQ(u_charType(0x0661), U_DECIMAL_DIGIT_NUMBER);
  EXPECT_EQ(u_getIntPropertyValue(0x1F989, UCHAR_EMOJI), 1);
}

// RE2 converts captures to the argument types, so "42" lands in an int. \p{L} needs Unicode tables
// over UTF-8 input, so the ü stays inside the match.
TEST(WindowsRe2, MatchesAndCapturesUtf8) {
  std::string word;
  int number = 0;
  EXPECT_TRUE(RE2::FullMatch("pennowl-42", R"((\w+)-(\d+))", &word, &number));
  EXPECT_EQ(word, "pennowl");
  EXPECT_EQ(number, 42);
  RE2 letters(R"((\p{L}+))");
  ASSERT_TRUE(letters.ok()) << letters.error();
  std::string found;
  EXPECT_TRUE(RE2::PartialMatch("42 bücher", letters, &found));
  EXPECT_EQ(found, "bücher");
  // An unbalanced group is reported through ok() rather than thrown.
  EXPECT_FALSE(RE2("(unclosed").ok());
}

TEST(WindowsHeaderLibraries, FormatParseJsonAndReadCommandLines) {
  EXPECT_EQ(fmt::format("{:>6}|{:.2f}", "owl", 3.14159), "   owl|3.14");
  nlohmann::json parsed = nlohmann::json::parse(R"({"name":"büch","ids":[1,2,3]})");
  EXPECT_EQ(parsed["name"], "büch");
  EXPECT_THAT(parsed["ids"].get<std::vector<int>>(), ElementsAre(1, 2, 3));
  // nlohmann::json keeps object keys sorted by default, so dump writes ids before name.
  EXPECT_EQ(parsed.dump(), R"({"ids":[1,2,3],"name":"büch"})");

  CLI::App app{"smoke"};
  int port = 0;
  app.add_option("--port", port);
  std::vector<std::string> arguments = {"--port", "8123"};
  // The vector overload of CLI::App::parse expects the arguments last-first, hence the reversal.
  std::reverse(arguments.begin(), arguments.end());
  app.parse(arguments);
  EXPECT_EQ(port, 8123);
}

}  // namespace
