#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "loopback_resolvers.hpp"
#include "platform/utf8.hpp"
#include "temp_folder.hpp"
#include "test_data.hpp"
#include "web/fetch.hpp"
#include "web/search.hpp"
#include "web/web.hpp"

namespace pennowl::web {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::MappingResolver;
using testing::MixedResolver;
using testing::TestCertificates;
using testing::TestHttpServer;

constexpr std::string_view k_site = "site.example.org";
constexpr std::string_view k_other_site = "other.example.net";

HttpResponse redirect(int status, std::string location) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Location", std::move(location)}};
  return response;
}

HttpResponse text(std::string body, std::optional<std::string> content_type = "text/plain") {
  HttpResponse response;
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  return response;
}

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TemporaryFolder();
    auto certificates = TestCertificates::create(
        folder_->path(), {std::string(k_site), std::string(k_other_site), "html.duckduckgo.com"});
    ASSERT_TRUE(certificates.has_value()) << certificates.error();
    certificates_ = new TestCertificates(*certificates);
    auto http = TestHttpServer::start();
    ASSERT_TRUE(http.has_value()) << http.error();
    auto https = TestHttpServer::start(certificates_);
    ASSERT_TRUE(https.has_value()) << https.error();
    http_ = http->release();
    https_ = https->release();
  }

  void SetUp() override {
    ASSERT_TRUE(http_ != nullptr && https_ != nullptr) << "the test servers did not start";
  }

  static void TearDownTestSuite() {
    delete http_;
    delete https_;
    delete certificates_;
    delete folder_;
  }

  FetchOptions options() const {
    auto mapping = std::make_shared<MappingResolver>(
        std::vector<std::string>{std::string(k_site), std::string(k_other_site),
                                 "html.duckduckgo.com"},
        http_->port(), https_->port());
    return FetchOptions{std::make_shared<MixedResolver>(mapping),
                        certificates_->authority_file.string()};
  }

  std::expected<FetchedPage, std::string> fetch(std::string_view address) const {
    auto valid = validate_web_address(address);
    EXPECT_TRUE(valid.has_value()) << address;
    if (!valid)
      return std::unexpected(valid.error());
    return fetch_page(*valid, options());
  }

  static testing::TemporaryFolder* folder_;
  static TestCertificates* certificates_;
  static TestHttpServer* http_;
  static TestHttpServer* https_;
};

testing::TemporaryFolder* FetchTest::folder_ = nullptr;
TestCertificates* FetchTest::certificates_ = nullptr;
TestHttpServer* FetchTest::http_ = nullptr;
TestHttpServer* FetchTest::https_ = nullptr;

TEST_F(FetchTest, ReadsAPageOverHttpsWithTheFixedRequestHeaders) {
  https_->serve("/article", text("<html><head><title>Story</title></head><body><p>Body text "
                                 "here</p></body></html>",
                                 "text/html; charset=utf-8"));
  EXPECT_EQ(read_web_page("<https://site.example.org/article>", options()),
            "Page: https://site.example.org/article\nTitle: Story\nBody text here");
  HttpRequest request = https_->requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/article");
  EXPECT_EQ(request.headers["user-agent"], k_user_agent);
  EXPECT_EQ(request.headers["accept"], k_accept);
  EXPECT_EQ(request.headers["host"], "site.example.org");
}

TEST_F(FetchTest, ReadsAPageOverHttp) {
  http_->serve("/plain", text("  just text  "));
  auto page = fetch("http://site.example.org:8080/plain");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->final_address.href(), "http://site.example.org:8080/plain");
  EXPECT_EQ(page->media_type, "text/plain");
  EXPECT_EQ(page->body, "  just text  ");
}

TEST_F(FetchTest, FollowsFourRedirectsAndRefusesTheFifth) {
  // Relative, absolute, cross-host and cross-scheme locations, every status in the 3xx range.
  https_->serve("/hop0", redirect(301, "hop1"));
  https_->serve("/hop1", redirect(302, "/dir/../hop2?x=1"));
  https_->serve("/hop2", redirect(307, "http://other.example.net/hop3"));
  http_->serve("/hop3", redirect(308, "https://site.example.org:8443/hop4"));
  https_->serve("/hop4", text("arrived"));
  auto page = fetch("https://site.example.org/hop0");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->final_address.href(), "https://site.example.org:8443/hop4");
  EXPECT_EQ(page->body, "arrived");

  https_->serve("/loop0", redirect(303, "/loop1"));
  https_->serve("/loop1", redirect(303, "/loop2"));
  https_->serve("/loop2", redirect(303, "/loop3"));
  https_->serve("/loop3", redirect(399, "/loop4"));
  https_->serve("/loop4", redirect(300, "/loop5"));
  https_->serve("/loop5", text("never reached"));
  EXPECT_EQ(fetch("https://site.example.org/loop0"),
            std::unexpected(std::string("the site kept redirecting")));
  EXPECT_EQ(https_->requests().back().path, "/loop4");
}

TEST_F(FetchTest, ChecksEveryRedirectTarget) {
  struct Case {
    HttpResponse answer;
    std::string_view error;
  };
  HttpResponse no_location;
  no_location.status = 302;
  HttpResponse not_modified;
  not_modified.status = 304;
  const Case cases[] = {
      {redirect(302, "http://127.0.0.1/admin"), "that is not a public website"},
      {redirect(302, "http://[::ffff:10.0.0.1]:8080/"), "that is not a public website"},
      {redirect(302, "http://printer.lan/"), "that is not a public website"},
      {redirect(302, "ftp://files.example.org/"),
       "only normal web addresses (http or https) are allowed"},
      {redirect(302, "https://user:secret@site.example.org/"),
       "web addresses with a login in them are not allowed"},
      {redirect(302, "https://site.example.org:22/"),
       "that web address uses an unusual port, which is not allowed"},
      {redirect(302, "http://[bad"), "the site redirected to a bad address"},
      {no_location, "the site redirected without saying where"},
      {not_modified, "the site redirected without saying where"},
  };
  for (const Case& c : cases) {
    https_->serve("/moved", c.answer);
    EXPECT_EQ(fetch("https://site.example.org/moved"), std::unexpected(std::string(c.error)))
        << c.error;
  }
}

TEST_F(FetchTest, NeverConnectsToANameThatResolvesToAPrivateAddress) {
  // Directly, and as the target of a redirect: the production resolver refuses the loopback
  // answer before any connection is made.
  const std::string refused = "could not reach the site (that address is not a public website)";
  auto before = http_->requests().size() + https_->requests().size();
  EXPECT_EQ(fetch("https://public-looking.example.com/"), std::unexpected(refused));
  https_->serve("/to-private-name", redirect(302, "http://public-looking.example.com/"));
  EXPECT_EQ(fetch("https://site.example.org/to-private-name"), std::unexpected(refused));
  EXPECT_EQ(http_->requests().size() + https_->requests().size(), before + 1);
}

TEST_F(FetchTest, ReportsErrorStatusesAndMediaTypes) {
  struct Case {
    HttpResponse answer;
    std::string_view error;
  };
  HttpResponse missing = text("no such page");
  missing.status = 404;
  HttpResponse failing = text("oops");
  failing.status = 500;
  const Case cases[] = {
      {missing, "the site answered with error 404"},
      {failing, "the site answered with error 500"},
      {text("\x89PNG", "image/png"), "that is not a text page (image/png), so I cannot read it"},
      {text("%PDF", "Application/PDF; x=y"),
       "that is not a text page (application/pdf), so I cannot read it"},
  };
  for (const Case& c : cases) {
    https_->serve("/answer", c.answer);
    EXPECT_EQ(fetch("https://site.example.org/answer"), std::unexpected(std::string(c.error)));
  }
}

TEST_F(FetchTest, PassesOnTextLikeAnswers) {
  https_->serve("/json", text("{\"a\": 1}", "Application/JSON; charset=utf-8"));
  EXPECT_EQ(read_web_page("https://site.example.org/json", options()),
            "Page: https://site.example.org/json\n{\"a\": 1}");
  https_->serve("/untyped", text("no type given", std::nullopt));
  auto page = fetch("https://site.example.org/untyped");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->media_type, "text/plain");
  HttpResponse empty = text("");
  empty.status = 204;
  https_->serve("/empty", empty);
  EXPECT_EQ(read_web_page("https://site.example.org/empty", options()),
            std::unexpected(std::string(
                "the page had no readable text (it may need a browser to show its content)")));
}

TEST_F(FetchTest, ReadsAtMostTheBodyLimit) {
  std::string body(k_body_limit - 1, 'a');
  body += "\xC3\xA9";  // cut after its first byte
  body.append(1'000'000 - body.size(), 'b');
  https_->serve("/large", text(body));
  auto page = fetch("https://site.example.org/large");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->body.size(), k_body_limit - 1 + 3);
  EXPECT_TRUE(page->body.ends_with("a\xEF\xBF\xBD"));
}

TEST_F(FetchTest, DecodesADeclaredLatin1Body) {
  https_->serve("/latin1", text("S\xE3o Paulo", "text/plain; charset=ISO-8859-1"));
  auto page = fetch("https://site.example.org/latin1");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->body, "S\xC3\xA3o Paulo");
}

TEST_F(FetchTest, ReportsABodyCutShort) {
  HttpResponse cut;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nonly ten..";
  http_->serve("/cut", cut);
  auto page = fetch("http://site.example.org/cut");
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().starts_with("the page stopped loading (")) << page.error();
}

// Resolves an address literal to itself, as the production resolver does, without judging it:
// the loopback literals the test servers listen on stand in for public address numbers.
class LiteralResolver final : public Resolver {
 public:
  std::expected<std::vector<SocketAddress>, std::string> resolve(
      std::string_view host, std::uint16_t port) const override {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    std::optional<IpAddress> literal = parse_ip_address(host);
    if (!literal)
      return std::unexpected("not an address number: " + std::string(host));
    return std::vector<SocketAddress>{{*literal, port}};
  }
};

TEST_F(FetchTest, ReadsPagesAtAddressNumbers) {
  struct Case {
    testing::Loopback loopback;
    std::string_view host;
  };
  const Case cases[] = {{testing::Loopback::ipv6, "[::1]"}, {testing::Loopback::ipv4, "127.0.0.1"}};
  for (const Case& c : cases) {
    auto server = TestHttpServer::start(nullptr, c.loopback);
    ASSERT_TRUE(server.has_value()) << server.error();
    (*server)->serve("/numbered", text("reached by number"));
    std::string href =
        "http://" + std::string(c.host) + ":" + std::to_string((*server)->port()) + "/numbered";
    auto url = parse_url(href);
    ASSERT_TRUE(url.has_value()) << href;
    auto page = fetch_page(WebAddress{*url},
                           FetchOptions{std::make_shared<LiteralResolver>(), std::nullopt});
    ASSERT_TRUE(page.has_value()) << href << ": " << page.error();
    EXPECT_EQ(page->body, "reached by number");
  }
}

TEST_F(FetchTest, ReportsASiteThatCannotBeReached) {
  // A server that is gone: nothing listens on its port any more.
  std::uint16_t closed_port;
  {
    auto gone = TestHttpServer::start();
    ASSERT_TRUE(gone.has_value());
    closed_port = (*gone)->port();
  }
  FetchOptions closed{std::make_shared<MappingResolver>(
                          std::vector<std::string>{"site.example.org"}, closed_port, closed_port),
                      std::nullopt};
  auto page = fetch_page(*validate_web_address("http://site.example.org/"), closed);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().starts_with("could not reach the site (")) << page.error();
  EXPECT_LE(platform::count_chars(page.error()),
            std::string("could not reach the site ()").size() + 120);

  // A name the resolver does not know.
  EXPECT_EQ(fetch("https://unknown.example.org/").error().substr(0, 26),
            "could not reach the site (");
}

TEST_F(FetchTest, VerifiesCertificatesAgainstTheSystemStore) {
  https_->serve("/secure", text("secret"));
  // Without the test authority the server's certificate is not trusted.
  FetchOptions system_store = options();
  system_store.test_certificate_authority.reset();
  auto page = fetch_page(*validate_web_address("https://site.example.org/secure"), system_store);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().starts_with("could not reach the site (")) << page.error();
  // Nor is it for a name it was not made for.
  https_->serve("/secure", text("secret"));
  auto mapping = std::make_shared<MappingResolver>(
      std::vector<std::string>{"not-on-the.example.org"}, http_->port(), https_->port());
  FetchOptions wrong_name{mapping, certificates_->authority_file.string()};
  page = fetch_page(*validate_web_address("https://not-on-the.example.org/secure"), wrong_name);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().starts_with("could not reach the site (")) << page.error();
}

TEST_F(FetchTest, IgnoresProxySettingsFromTheEnvironment) {
  https_->serve("/direct", text("direct answer"));
  http_->serve("/direct", text("direct answer"));
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
  auto secure = fetch("https://site.example.org/direct");
  auto plain = fetch("http://site.example.org/direct");
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(secure.has_value()) << secure.error();
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->body, "direct answer");
}

TEST_F(FetchTest, SearchesTheResultsPage) {
  std::string results_page =
      testing::read_test_data("web/ddg/ddg_html_results_news_OpenAI-news.html");
  https_->serve("/html/", text(results_page, "text/html"));
  platform::Clock& clock = platform::system_clock();
  auto text = web_search(
      "OpenAI   news", [this](const WebAddress& address) { return fetch_page(address, options()); },
      clock);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(
      text->starts_with("Web search results for \"OpenAI news\" (via DuckDuckGo):\n"
                        "1. OpenAI News\n"))
      << *text;
  HttpRequest request = https_->requests().back();
  EXPECT_EQ(request.path, "/html/");
  EXPECT_EQ(request.query, "q=OpenAI+news&kl=us-en");
  EXPECT_EQ(request.headers["host"], "html.duckduckgo.com");
}

}  // namespace
}  // namespace pennowl::web
