// The address of the model server: which forms are taken, how they are written back, and when
// Settings warns that the conversation crosses the network unencrypted.
#include <gtest/gtest.h>

#include "web/web.hpp"

namespace pennowl::web {
namespace {

constexpr const char* k_scheme = "The address must begin with http:// or https://.";
constexpr const char* k_login =
    "The address may not hold a user name or password; the key has a field of its own.";
constexpr const char* k_query = "The address may not hold a query (?…) or a fragment (#…).";
constexpr const char* k_space = "The address may not hold spaces or control characters.";
constexpr const char* k_invalid = "That is not a valid address.";
constexpr const char* k_empty = "Enter the server's address, such as http://192.168.1.20:8080.";

struct AcceptedCase {
  std::string input;
  std::string written;
  bool unencrypted;
};

TEST(CheckServerAddress, TakesHostPortAndPathAndSaysWhenTheNetworkSeesItUnencrypted) {
  const AcceptedCase cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"http://localhost:8080/", "http://localhost:8080", false},
      {"HTTP://LocalHost:8080", "http://localhost:8080", false},
      {"http://[::1]:8080", "http://[::1]:8080", false},
      {"http://192.168.1.20:8080", "http://192.168.1.20:8080", false},
      {"http://10.0.0.5", "http://10.0.0.5", false},
      {"http://172.16.4.4:8000", "http://172.16.4.4:8000", false},
      {"http://[fd00::5]:8000", "http://[fd00::5]:8000", false},
      {"http://gpu-box.local:8080", "http://gpu-box.local:8080", false},
      {"http://gpu-box.lan:8080", "http://gpu-box.lan:8080", false},
      // Anything else over http: allowed, but the page warns.
      {"http://gpu.example.com:8080", "http://gpu.example.com:8080", true},
      {"http://gpu-box:8080", "http://gpu-box:8080", true},
      {"http://203.0.114.9:8080", "http://203.0.114.9:8080", true},
      {"https://gpu.example.com", "https://gpu.example.com", false},
      {"https://gpu.example.com:443/", "https://gpu.example.com", false},
      {"http://gpu.example.com:80", "http://gpu.example.com", true},
      // A path prefix, for a server behind a proxy; trailing slashes go.
      {"https://example.com/llm/", "https://example.com/llm", false},
      {"https://example.com/a/b//", "https://example.com/a/b", false},
      {"https://example.com/proxy/llama", "https://example.com/proxy/llama", false},
      // White space around the address is dropped; the host is written as the parser does.
      {"  http://127.0.0.1:8080  ", "http://127.0.0.1:8080", false},
      {"https://BÜCHER.example/", "https://xn--bcher-kva.example", false},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080", false},
  };
  for (const AcceptedCase& c : cases) {
    auto checked = check_server_address(c.input);
    ASSERT_TRUE(checked) << c.input << ": " << checked.error();
    EXPECT_EQ(checked->text, c.written) << c.input;
    EXPECT_EQ(checked->unencrypted_over_network, c.unencrypted) << c.input;
  }
}

TEST(CheckServerAddress, RefusesEverythingButAPlainServerAddress) {
  struct RefusedCase {
    std::string input;
    std::string why;
  };
  const RefusedCase cases[] = {
      {"", k_empty},
      {"   ", k_empty},
      {"127.0.0.1:8080", k_scheme},
      {"localhost:8080", k_scheme},
      {"ftp://example.com", k_scheme},
      {"file:///etc/passwd", k_scheme},
      {"ws://example.com", k_scheme},
      {"http://user:secret@example.com", k_login},
      {"http://user@example.com", k_login},
      {"http://@example.com", k_login},
      {"http://example.com?x=1", k_query},
      {"http://example.com/?", k_query},
      {"http://example.com#top", k_query},
      {"http://exa mple.com", k_space},
      {"http://example.com/a b", k_space},
      {"http://exam\tple.com", k_space},
      {std::string("http://example.com/\0", 20), k_space},
      {"http://example.com/\x7f", k_space},
      {"http://example.com/\u00a0x", k_space},
      {"http://example.com\n/x", k_space},
      {"http://", k_invalid},
      {"http://exa[mple.com", k_invalid},
      {"http://example.com:99999", k_invalid},
      {"http://example.com:0", "Port 0 is not a port a server can listen on."},
      {"http://" + std::string(2000, 'a') + ".com", "That address is too long."},
      {"\xff\xfehttp://example.com", k_space},
  };
  for (const RefusedCase& c : cases) {
    auto checked = check_server_address(c.input);
    ASSERT_FALSE(checked) << c.input << " was taken as " << checked->text;
    EXPECT_EQ(checked.error(), c.why) << c.input;
  }
}

}  // namespace
}  // namespace pennowl::web
