#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "web/policy.hpp"
#include "web/web.hpp"

namespace pennowl::web {
namespace {

constexpr const char* k_empty_or_long = "that web address is empty or too long";
constexpr const char* k_only_http = "only normal web addresses (http or https) are allowed";
constexpr const char* k_not_address = "that does not look like a web address";
constexpr const char* k_login = "web addresses with a login in them are not allowed";
constexpr const char* k_not_public = "that is not a public website";
constexpr const char* k_port = "that web address uses an unusual port, which is not allowed";

struct ValidationCase {
  std::string input;
  std::string expected;  // the serialised address, or the error text
  bool accepted;
};

TEST(ValidateWebAddress, AcceptsAndRejectsWithTheExactTexts) {
  const std::string longest = "https://example.org/" + std::string(2000 - 20, 'a');
  const ValidationCase cases[] = {
      {"  <https://example.org/a>  ", "https://example.org/a", true},
      {"\u00a0\"'https://example.org/a'\"\u3000", "https://example.org/a", true},
      // Quotes behind controls or white space go as well, or the address read back without them
      // would be another one (found by fuzzing).
      {std::string("'https://example.org/a'\0\0", 25), "https://example.org/a", true},
      {"\"https://example.org/a'\t\x01\"", "https://example.org/a", true},
      {"https://example.org/a'\u3000'", "https://example.org/a", true},
      {"https://example.org/it's", "https://example.org/it's", true},
      {"example.org", "https://example.org/", true},
      {"example.org:8080", "https://example.org:8080/", true},
      {"https://example.org:80/", "https://example.org:80/", true},
      {"http://example.org:8443/", "http://example.org:8443/", true},
      {"http://example.org:80/", "http://example.org/", true},
      {"https://Example.ORG/News?q#top", "https://example.org/News?q#top", true},
      {"http://100.128.0.1/", "http://100.128.0.1/", true},
      {"http://198.18.0.1/", "http://198.18.0.1/", true},
      {"http://[2001:db8::1]/", "http://[2001:db8::1]/", true},
      {"http://[::7f00:1]/", "http://[::7f00:1]/", true},  // IPv4-compatible form is public
      {"https://bücher.example/", "https://xn--bcher-kva.example/", true},
      {"https://:@example.org/", "https://example.org/", true},
      {longest, longest, true},
      {longest + "a", k_empty_or_long, false},
      {"", k_empty_or_long, false},
      {" \t\n ", k_empty_or_long, false},
      {"<\"'>", k_empty_or_long, false},
      {"localhost:8080", k_only_http, false},
      {"mailto:someone", k_only_http, false},
      {"javascript:alert(1)", k_only_http, false},
      {"ftp://example.org/file", k_only_http, false},
      {"file:///etc/passwd", k_only_http, false},
      {"https://exa mple.org/", k_not_address, false},
      {"https://", k_not_address, false},
      {"http://[::1/", k_not_address, false},
      {"example.org:99999", k_not_address, false},
      {"https://user:secret@example.org/", k_login, false},
      {"https://user@example.org/", k_login, false},
      {"https://:secret@example.org/", k_login, false},
      {"http://localhost/", k_not_public, false},
      {"http://LOCALHOST:8080/", k_not_public, false},
      {"http://printer.lan/", k_not_public, false},
      {"http://nas.local/", k_not_public, false},
      {"http://db.internal/", k_not_public, false},
      {"http://box.localdomain/", k_not_public, false},
      {"http://127.0.0.1/", k_not_public, false},
      {"http://[::1]/", k_not_public, false},
      {"http://[::ffff:10.0.0.1]/", k_not_public, false},
      {"http://100.100.0.1/", k_not_public, false},
      {"http://2130706433/", k_not_public, false},  // decimal form of 127.0.0.1
      {"http://0x7f.0.0.1/", k_not_public, false},
      {"http://0177.0.0.1/", k_not_public, false},
      {"http://0xa9.0xfe.0.1/", k_not_public, false},
      {"http://[::ffff:7f00:1]/", k_not_public, false},
      {"http://[fd00::1]/", k_not_public, false},
      {"http://%31%32%37.0.0.1/", k_not_public, false},
      {"http://127.0.0.1:8081/", k_not_public, false},  // the host is judged before the port
      {"example.org:8081", k_port, false},
      {"https://example.org:22/", k_port, false},
      {"http://8.8.8.8:21/", k_port, false},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = validate_web_address(c.input);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->href(), c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << result->href();
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST(ValidateWebAddress, CountsCharactersNotBytes) {
  // 2000 characters of which many take several bytes.
  std::string address = "https://example.org/";
  while (address.size() < 20 + 2 * 1980) address += "é";
  ASSERT_TRUE(validate_web_address(address).has_value());
  EXPECT_EQ(validate_web_address(address + "é").error(), k_empty_or_long);
}

struct IpCase {
  const char* address;
  bool is_public;
};

TEST(IsPublicIp, ExactlyTheListedRanges) {
  const IpCase cases[] = {
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.0.1", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.167.255.255", true},
      {"192.168.1.10", false},
      {"192.169.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"192.0.1.255", true},
      {"192.0.2.1", false},
      {"192.0.3.0", true},
      {"198.51.99.255", true},
      {"198.51.100.7", false},
      {"198.51.101.0", true},
      {"203.0.112.255", true},
      {"203.0.113.9", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"198.18.0.1", true},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"::2", true},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe00::1", true},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},  // site-local, deprecated
      {"feff::1", false},
      {"ff02::1", false},
      {"2001:db8::1", true},
      {"2606:4700::1111", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:100.128.0.1", true},
      {"::127.0.0.1", true},
      {"::10.0.0.1", true},
      {"::fffe:10.0.0.1", true},
      {"0:0:0:0:1:ffff:a00:1", true},
      // NAT64 and 6to4 addresses are judged by the IPv4 address they lead to.
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b:0:0:0:1:8.8.8.8", true},  // outside the /96 prefix: an ordinary address
      {"64:ff9b:1::192.168.1.10", false},
      {"64:ff9b:1::8.8.8.8", true},
      {"64:ff9b:1:a00:0:100::", false},  // another layout of the local prefix: unknown target
      {"2002:a00:1::1", false},          // 6to4 over 10.0.0.1
      {"2002:c0a8:10a::", false},        // 6to4 over 192.168.1.10
      {"2002:808:808::1", true},
  };
  for (const IpCase& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = parse_ip_address(c.address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_public_ip(*address), c.is_public);
  }
}

TEST(IsTrustedSite, DomainsAndTheirSubdomainsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://en.wikipedia.org/wiki/Owl", true},
      {"de.wikipedia.org/wiki/Eule", true},
      {"  https://WWW.BBC.CO.UK/news  ", true},
      {"http://user:pw@reuters.com:8081/x", true},  // scheme, login and port play no part
      {"ftp://arxiv.org/abs/1", true},
      {"https://developer.mozilla.org/en-US/docs/Web", true},
      {"https://plato.stanford.edu/entries/logic/", true},
      {"https://stanford.edu/", false},  // only the encyclopedia, not the whole university
      {"https://mozilla.org/", false},
      {"https://notwikipedia.org/", false},
      {"https://wikipedia.org.evil.example/", false},
      {"https://evilnasa.gov/", false},
      {"<https://en.wikipedia.org/wiki/Owl>", false},  // not unwrapped here
      {"not a url at all", false},
      {"", false},
  };
  for (const auto& [input, trusted] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(is_trusted_site(input), trusted);
  }
}

TEST(AddressKey, HostLowerCasedPathWithoutTrailingSlashesAndQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Example.org/News/", "example.org/News"},
      {"http://example.org/News", "example.org/News"},
      {"example.org/News#top", "example.org/News"},
      {"https://example.org:8443/News", "example.org/News"},
      {"https://user:pw@example.org/News", "example.org/News"},
      {"https://example.org/News?", "example.org/News?"},
      {"https://example.org/news", "example.org/news"},
      {"https://example.org/x?ref=1", "example.org/x?ref=1"},
      {"https://example.org", "example.org"},
      {"https://example.org///", "example.org"},
      {" <'https://example.org/a/'> ", "example.org/a"},
      {"https://EXA MPLE.org/A", "https://exa mple.org/a"},  // unparseable: the lower-cased text
  };
  for (const auto& [input, key] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(address_key(input), key);
  }
}

TEST(IsAllowedAddress, ComparesByKey) {
  const std::vector<std::string> allowed = {"https://example.org/x", "https://other.org/p?ref=1"};
  EXPECT_TRUE(is_allowed_address("http://EXAMPLE.org/x/", allowed));
  EXPECT_TRUE(is_allowed_address("example.org/x#section", allowed));
  EXPECT_TRUE(is_allowed_address("https://other.org/p?ref=1", allowed));
  EXPECT_FALSE(is_allowed_address("https://example.org/x?ref=1", {"https://example.org/x"}));
  EXPECT_FALSE(is_allowed_address("https://other.org/p", allowed));
  EXPECT_FALSE(is_allowed_address("https://example.org/x", {}));
  EXPECT_TRUE(is_allowed_address("not an address", {"NOT AN ADDRESS"}));
}

TEST(ExtractWebAddresses, FullAddressesThenBareNames) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"see example.org/page.", {"https://example.org/page"}},
      {"https://example.org/page, and example.org/page", {"https://example.org/page"}},
      {"Read https://a.org/x; then (https://c.org/z) or <https://d.org/w>",
       {"https://a.org/x", "https://c.org/z", "https://d.org/w", "https://c.org/z)"}},
      // A bare name keeps a trailing ':' and the path takes quotes and brackets, so these are
      // not part of the full address found before.
      {"http://b.org/y: done", {"http://b.org/y", "https://b.org/y:"}},
      {"twice https://a.org/ https://a.org/", {"https://a.org/", "https://a.org/"}},
      {"news.bbc.co.uk and https://x.org/ then Example.COM/Path,",
       {"https://x.org/", "https://news.bbc.co.uk", "https://Example.COM/Path"}},
      {"https://Example.org/a vs example.org/a",
       {"https://Example.org/a", "https://example.org/a"}},
      {"'https://q.org/a'b\"c", {"https://q.org/a", "https://q.org/a'b\"c"}},
      {"x.org:8080/p is bare", {"https://x.org"}},
      {"example.community and example.comma", {}},
      {"no addresses, just words. And file.txt", {}},
      {"a..com and -x.org", {"https://x.org"}},
      {"mail me at someone@example.org", {"https://example.org"}},
      {"https://example.org/path\u00a0next", {"https://example.org/path"}},
      {"https://example.org/ü?q=日本 done", {"https://example.org/ü?q=日本"}},
      {"éexample.org is glued to a letter", {}},
      {"example.orgé is too", {}},
      {"日本example.org", {}},
      {"«example.org»", {"https://example.org"}},
      {"example.org/a<b", {"https://example.org/a"}},
      {"HTTPS://UPPER.org/x", {"https://UPPER.org/x"}},
      {"http://.", {"http://"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_web_addresses(c.text), c.expected);
  }
}

// The extraction as written out in the simplest way: both patterns over ASCII text, and every
// bare name searched for in every entry listed before it.
std::vector<std::string> plain_extraction(const std::string& text) {
  static const RE2 full(R"((https?://[^\t-\r <>"')\]]+))");
  static const RE2 bare(
      R"((?i)(\b(?:[a-z0-9-]+\.)+(?:com|org|net|gov|edu|io|co|uk|info|us|news|tv)\b(?:/[^\t-\r <>]*)?))");
  auto trimmed = [](std::string match, std::string_view characters) {
    while (!match.empty() && characters.find(match.back()) != std::string_view::npos)
      match.pop_back();
    return match;
  };
  std::vector<std::string> found;
  re2::StringPiece rest(text);
  std::string match;
  while (RE2::FindAndConsume(&rest, full, &match)) found.push_back(trimmed(match, ".,:;"));
  rest = re2::StringPiece(text);
  while (RE2::FindAndConsume(&rest, bare, &match)) {
    std::string name = trimmed(match, ".,;");
    bool listed = false;
    for (const std::string& entry : found) listed = listed || entry.find(name) != std::string::npos;
    if (!listed)
      found.push_back("https://" + name);
  }
  return found;
}

TEST(ExtractWebAddresses, AgreesWithThePlainSearchOnRandomText) {
  // Names inside names, in other letter cases, with paths, trailing punctuation and as parts of
  // full addresses.
  const std::vector<std::string_view> pieces = {"a.org",
                                                "www.a.org",
                                                "A.ORG",
                                                "b.a.org",
                                                "a.org/x",
                                                "a.org/x/y",
                                                "x.a.org/x",
                                                "https://a.org",
                                                "https://www.a.org/x",
                                                "http://b.a.org/",
                                                "c.co.uk",
                                                "c.co",
                                                ".",
                                                ",",
                                                ";",
                                                ":",
                                                " ",
                                                " ",
                                                "\n",
                                                "(",
                                                ")",
                                                "\"",
                                                "<",
                                                "/",
                                                "x",
                                                "-"};
  std::mt19937 random(11);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    EXPECT_EQ(extract_web_addresses(text), plain_extraction(text)) << text;
  }
}

TEST(ExtractWebAddresses, HostileTextStaysLinear) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "a.";
  text += " ";
  for (int i = 0; i < 20000; ++i) text += "http://";
  EXPECT_EQ(extract_web_addresses(text).size(), 1u);  // one run of "http://http://..."
  EXPECT_TRUE(extract_web_addresses(std::string("\xff\xfe example.org \xc3", 17)).size() == 1);
}

}  // namespace
}  // namespace pennowl::web
