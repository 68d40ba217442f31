#include <gtest/gtest.h>

#include "web/url.hpp"

namespace pennowl::web {
namespace {

struct HostCase {
  const char* input;
  const char* host;  // nullptr: the parse fails
};

// IPv4 hosts in every number form the URL Standard reads, and names that only look numeric.
TEST(UrlHost, Ipv4NumberFormsAreNormalised) {
  const HostCase cases[] = {
      {"http://2130706433/", "127.0.0.1"},
      {"http://0x7f000001/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://10.0.1/", "10.0.0.1"},
      {"http://0/", "0.0.0.0"},
      {"http://0x/", "0.0.0.0"},
      {"http://3232235777./", "192.168.1.1"},
      {"http://%30x7f.1/", "127.0.0.1"},
      {"http://１２７.０.０.１/", "127.0.0.1"},  // full-width digits map to ASCII first
      {"http://4294967296/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://09.1/", nullptr},
      {"http://example.0x/", nullptr},
      {"http://1.2.3.example/", "1.2.3.example"},
      {"http://0x7g/", "0x7g"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    if (c.host == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->hostname(), c.host);
    }
  }
}

TEST(UrlHost, Ipv6IsCompressedAndLowerCased) {
  const HostCase cases[] = {
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[::ffff:10.0.0.1]/", "[::ffff:a00:1]"},
      {"http://[::FFFF:7F00:1]/", "[::ffff:7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]"},
      {"http://[2001:db8::1]/", "[2001:db8::1]"},
      {"http://[::1.2.3.4]/", "[::102:304]"},
      {"http://[::]/", "[::]"},
      {"http://[1::2::3]/", nullptr},
      {"http://[::1.2.3]/", nullptr},
      {"http://[::01.2.3.4]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[::1/", nullptr},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    if (c.host == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->hostname(), c.host);
    }
  }
}

TEST(UrlHost, DomainsGoThroughIdnaAndForbiddenCharactersFail) {
  const HostCase cases[] = {
      {"https://BÜCHER.example/", "xn--bcher-kva.example"},
      {"https://faß.de/", "xn--fa-hia.de"},       // nontransitional: ß is kept
      {"https://EXAMPLE.org/", "example.org"},    // ASCII is only lower-cased
      {"https://xn--ls8h.la/", "xn--ls8h.la"},    //
      {"https://ex%41mple.org/", "example.org"},  // percent-decoded first
      {"https://a\u200Db.org/", nullptr},         // a joiner out of context
      {"https://exa mple.org/", nullptr},         // forbidden code point
      {"https://exa%25mple.org/", nullptr},       // '%' after decoding
      {"https://exa%00mple.org/", nullptr},       //
      {"https://\xef\xbf\xbd.org/", nullptr},     // U+FFFD is disallowed
      {"https://ex\xff"
       "ample.org/",
       nullptr},                           // invalid UTF-8 reads as U+FFFD
      {"sc://exa%zzmple/", "exa%zzmple"},  // opaque hosts are kept as written
      {"sc://ü/", "%C3%BC"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    if (c.host == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->href();
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->hostname(), c.host);
    }
  }
}

TEST(UrlHost, PlainAddressLiteralsOnly) {
  EXPECT_EQ(parse_ip_address("192.168.1.10"), IpAddress::v4(0xC0A8010A));
  EXPECT_EQ(parse_ip_address("::1"), IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(parse_ip_address("::ffff:127.0.0.1"),
            IpAddress::v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}));
  for (const char* not_literal : {"", "127.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433",
                                  "1.2.3.256", "[::1]", "example.org", "::g", "1.2.3.4."}) {
    SCOPED_TRACE(not_literal);
    EXPECT_FALSE(parse_ip_address(not_literal).has_value());
  }
  EXPECT_EQ(IpAddress::v4(0x0A000001).text(), "10.0.0.1");
  EXPECT_EQ(IpAddress::v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}).text(), "2001:db8::1:0:0:1");
}

TEST(UrlParser, RelativeReferencesResolveAgainstTheBase) {
  auto base = parse_url("https://example.org/a/b/c?q#f");
  ASSERT_TRUE(base.has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"d", "https://example.org/a/b/d"},
      {"../d", "https://example.org/a/d"},
      {"../../../../d", "https://example.org/d"},
      {"/d", "https://example.org/d"},
      {"//other.org/x", "https://other.org/x"},
      {"?z", "https://example.org/a/b/c?z"},
      {"#g", "https://example.org/a/b/c?q#g"},
      {"", "https://example.org/a/b/c?q"},
      {"./%2e/x", "https://example.org/a/b/x"},
      {"http:d", "http://d/"},  // another special scheme: "d" is the host
      {"https:d", "https://example.org/a/b/d"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto url = parse_url(input, &*base);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), expected);
  }
  EXPECT_FALSE(parse_url("d").has_value());
  EXPECT_EQ(parse_url("d").error(), "failure");
}

TEST(UrlParser, PortsAndDefaults) {
  auto url = parse_url("HTTPS://User:Pw@Example.org:443/p?q#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://User:Pw@example.org/p?q#f");
  EXPECT_EQ(url->port(), "");
  EXPECT_EQ(url->effective_port(), 443);
  auto other = parse_url("http://example.org:8443");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->host(), "example.org:8443");
  EXPECT_EQ(other->effective_port(), 8443);
  EXPECT_FALSE(parse_url("http://example.org:65536/").has_value());
  EXPECT_FALSE(parse_url("http://example.org:8a/").has_value());
}

// Hostile inputs must neither crash nor take long.
TEST(UrlParser, LongAndOddInputs) {
  std::string many_dots = "http://example.org/" + std::string(100000, '.') + "/..";
  EXPECT_TRUE(parse_url(many_dots).has_value());
  std::string deep = "http://example.org";
  for (int i = 0; i < 20000; ++i) deep += "/../a";
  auto url = parse_url(deep);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->pathname(), "/a");
  EXPECT_FALSE(parse_url("http://" + std::string(70000, '[')).has_value());
  EXPECT_FALSE(parse_url(std::string("\0\0\0", 3)).has_value());
}

}  // namespace
}  // namespace pennowl::web
