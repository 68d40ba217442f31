#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "doubles.hpp"
#include "platform/utf8.hpp"
#include "test_data.hpp"
#include "web/search.hpp"

namespace pennowl::web {
namespace {

using pennowl::testing::SteppedClock;

constexpr std::string_view k_human_check =
    "DuckDuckGo asked for a human check, so I could not search right now";

// One result block as the results page writes it.
std::string result_block(std::string_view href, std::string_view title,
                         std::optional<std::string_view> snippet = std::nullopt) {
  std::string block =
      "<div class=\"result\"><h2 class=\"result__title\"><a rel=\"nofollow\" "
      "class=\"result__a\" href=\"" +
      std::string(href) + "\">" + std::string(title) + "</a></h2>\n";
  if (snippet) {
    block += "<a class=\"result__snippet\" href=\"" + std::string(href) + "\">" +
             std::string(*snippet) + "</a>\n";
  }
  return block + "</div>\n";
}

std::string redirect_href(std::string_view encoded_target) {
  return "//duckduckgo.com/l/?uddg=" + std::string(encoded_target) + "&amp;rut=0123abcd";
}

std::string page(const std::vector<std::string>& blocks) {
  std::string body = "<!DOCTYPE html><html><body><div id=\"links\" class=\"results\">\n";
  for (const std::string& block : blocks) body += block;
  return body + "</div></body></html>";
}

// Answers each fetch with the next body of a script (or an error), recording the addresses.
struct ScriptedFetcher {
  std::vector<std::expected<std::string, std::string>> answers;
  std::vector<std::string> addresses;

  PageFetcher fetcher() {
    return [this](const WebAddress& address) -> std::expected<FetchedPage, std::string> {
      addresses.push_back(address.href());
      if (addresses.size() > answers.size())
        return std::unexpected(std::string("no answer left"));
      const auto& answer = answers[addresses.size() - 1];
      if (!answer)
        return std::unexpected(answer.error());
      return FetchedPage{address, "text/html", *answer};
    };
  }
};

TEST(SearchQuery, IsNormalisedAndEncodedByteByByte) {
  EXPECT_EQ(normalise_query("  rain \t in\n  Oslo  "), "rain in Oslo");
  EXPECT_EQ(normalise_query("a\xE3\x80\x80"
                            "b"),
            "a b");  // ideographic space
  EXPECT_EQ(encode_query("rain in Oslo"), "rain+in+Oslo");
  EXPECT_EQ(encode_query("caf\xC3\xA9"), "caf%C3%A9");
  EXPECT_EQ(encode_query("a-b.c_d~e!C++/?&="), "a-b.c_d~e%21C%2B%2B%2F%3F%26%3D");
}

TEST(ParseResultsPage, SkipsAdvertisementsAndPairsSnippetsByPosition) {
  std::string body = page({
      result_block("https://duckduckgo.com/y.js?ad_domain=shop.example&amp;u=1", "Buy things",
                   "Ad snippet"),
      result_block(redirect_href("https%3A%2F%2Fwww.example.org%2Fweather"), "Weather today",
                   "Organic <b>snippet</b>"),
  });
  auto results = parse_results_page(body);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title, "Weather today");
  EXPECT_EQ(results[0].snippet, "Organic snippet");
  EXPECT_EQ(results[0].address, "https://www.example.org/weather");
}

TEST(ParseResultsPage, SkipsAdvertisementsHiddenInTheRedirect) {
  // The service wraps its ad links in the same redirect as organic ones; the ad marks show only
  // once the target is decoded.
  std::string body = page({
      result_block(redirect_href("https%3A%2F%2Fduckduckgo.com%2Fy.js%3Fad_domain%3Dkayak.sg%26ad_"
                                 "provider%3Dbingv7aa"),
                   "Cheap flights", "Ad snippet"),
      result_block("https://ads.example.com/click?ad_provider=x", "Another ad", "Ad two"),
      result_block("//www.example.org/a", "First organic", "First snippet"),
  });
  auto results = parse_results_page(body);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title, "First organic");
  EXPECT_EQ(results[0].snippet, "First snippet");
  EXPECT_EQ(results[0].address, "https://www.example.org/a");
}

TEST(ParseResultsPage, FindsTheTargetOfEachKindOfLink) {
  struct Case {
    std::string href;
    std::optional<std::string_view> address;  // nothing: the link is skipped
  };
  const Case cases[] = {
      {redirect_href("https%3A%2F%2Fexample.com%2Fa%3Fb%3D1%26c%3D2"),
       "https://example.com/a?b=1&c=2"},
      {"//duckduckgo.com/l/?uddg=https%3a%2f%2fexample.com%2Fcaf%C3%A9+bar%zz",
       "https://example.com/caf\xC3\xA9 bar%zz"},
      {"/l/?kh=-1&amp;uddg=http%3A%2F%2Fexample.com%2F%FF", "http://example.com/\xEF\xBF\xBD"},
      {redirect_href("ftp%3A%2F%2Fexample.com%2F"), std::nullopt},
      {"//www.example.org/x?y=1&amp;z=2", "https://www.example.org/x?y=1&z=2"},
      {"http://plain.example.org/", "http://plain.example.org/"},
      {"/relative/link", std::nullopt},
      // A target with a line break (or any control character) would add a line of its own to
      // the result text.
      {redirect_href("https%3A%2F%2Fexample.com%2Fa%0A4.%20Injected%20result"), std::nullopt},
      {redirect_href("https%3A%2F%2Fexample.com%2Fa%0Db"), std::nullopt},
      {redirect_href("https%3A%2F%2Fexample.com%2Fa%09b"), std::nullopt},
      {redirect_href("https%3A%2F%2Fexample.com%2Fa%E2%80%A8b"), std::nullopt},
      {redirect_href("https%3A%2F%2Fexample.com%2Fa%C2%85b"), std::nullopt},
      {"//www.example.org/a&#10;b", std::nullopt},
      {"http://plain.example.org/a&#x2029;b", std::nullopt},
  };
  for (const Case& c : cases) {
    auto results = parse_results_page(page({result_block(c.href, "Title")}));
    if (c.address) {
      ASSERT_EQ(results.size(), 1u) << c.href;
      EXPECT_EQ(results[0].address, *c.address) << c.href;
    } else {
      EXPECT_TRUE(results.empty()) << c.href;
    }
  }
}

TEST(ParseResultsPage, SkippedLinksStillCountForSnippets) {
  std::string body = page({
      result_block("//a.example.org/", "One", "Snippet one"),
      result_block("/no/target", "Skipped link", "Snippet two"),
      result_block("//c.example.org/", "  <b></b> ", "Snippet three"),  // empty title
      result_block("//d.example.org/", "Four", "Snippet four"),
      result_block("//e.example.org/", "Five"),  // no snippet of its own
  });
  auto results = parse_results_page(body);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].snippet, "Snippet one");
  EXPECT_EQ(results[1].title, "Four");
  EXPECT_EQ(results[1].snippet, "Snippet four");
  EXPECT_EQ(results[2].title, "Five");
  EXPECT_EQ(results[2].snippet, "");
}

TEST(ParseResultsPage, KeepsSixResultsCutToTheirLimits) {
  std::vector<std::string> blocks;
  for (int i = 1; i <= 8; ++i) {
    blocks.push_back(result_block("//r" + std::to_string(i) + ".example.org/",
                                  std::string(130, 't') + std::to_string(i),
                                  std::string(230, 's') + " &amp; more"));
  }
  auto results = parse_results_page(page(blocks));
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[5].address, "https://r6.example.org/");
  EXPECT_EQ(results[0].title, std::string(120, 't'));
  EXPECT_EQ(results[0].snippet, std::string(220, 's'));
}

TEST(ParseResultsPage, KeepsItsPromisesOnRandomMarkup) {
  const std::vector<std::string_view> pieces = {
      "<a ",
      "<a\t",
      "class=\"result__a\" ",
      "class=\"result__snippet\" ",
      "href=\"",
      "\"",
      ">",
      "</a>",
      "//",
      "http",
      "uddg=",
      "https%3A%2F%2F",
      "%C3",
      "%A9",
      "%",
      "&amp;",
      "&",
      "duckduckgo.com/y.js",
      "ad_provider",
      "title",
      " ",
      "\xC3\xA9",
      "<b>",
      "</b>",
      "\n",
      "<a class=\"result__a\" href=\"//x.example/",
      "<a class=\"result__a\" href=\"http",
      "<a class=\"result__a\" href=\"/l/?uddg=https%3A%2F%2Fy.example",
      "\">t",
      "<a class=\"result__snippet\">s"};
  std::mt19937 random(1213);
  size_t found = 0;
  for (int document = 0; document < 2000; ++document) {
    std::string body;
    size_t length = random() % 60;
    for (size_t i = 0; i < length; ++i) body += pieces[random() % pieces.size()];
    auto results = parse_results_page(body);
    EXPECT_LE(results.size(), 6u);
    found += results.size();
    for (const SearchResult& result : results) {
      EXPECT_FALSE(result.title.empty()) << body;
      EXPECT_LE(platform::count_chars(result.title), 120u) << body;
      EXPECT_LE(platform::count_chars(result.snippet), 220u) << body;
      EXPECT_TRUE(result.address.starts_with("http")) << body;
      EXPECT_TRUE(platform::is_valid_utf8(result.address)) << body;
    }
  }
  // The fragments do make results now and then, so the checks above are exercised.
  EXPECT_GT(found, 20u);
}

TEST(FormatResults, ListsNumberedResults) {
  std::vector<SearchResult> results = {
      {"First title", "First snippet", "https://one.example.org/"},
      {"Second title", "", "https://two.example.org/"},
  };
  EXPECT_EQ(format_results("rain in Oslo", results),
            "Web search results for \"rain in Oslo\" (via DuckDuckGo):\n"
            "1. First title\n"
            "   First snippet\n"
            "   https://one.example.org/\n"
            "2. Second title\n"
            "   https://two.example.org/");
}

TEST(ParseResultsPage, ReadsRealResultsPages) {
  auto news =
      parse_results_page(testing::read_test_data("web/ddg/ddg_html_results_news_OpenAI-news.html"));
  ASSERT_EQ(news.size(), 6u);
  EXPECT_EQ(news[0].title, "OpenAI News");
  EXPECT_EQ(news[0].address, "https://openai.com/newsroom/");
  EXPECT_EQ(news[3].title, "OpenAI News | Today's Latest Stories | Reuters");
  for (const SearchResult& result : news) {
    EXPECT_FALSE(result.snippet.empty()) << result.title;
    EXPECT_TRUE(result.address.starts_with("https://")) << result.address;
  }

  // The advertisement comes first on this page and is left out; the first organic result keeps
  // its own snippet, the second on the page.
  auto weather = parse_results_page(
      testing::read_test_data("web/ddg/ddg_html_results_with_ad_weather-Jakarta.html"));
  ASSERT_EQ(weather.size(), 6u);
  EXPECT_EQ(weather[0].title, "Jakarta, Jakarta, Indonesia Weather Forecast | AccuWeather");
  EXPECT_EQ(weather[0].address,
            "https://www.accuweather.com/en/id/jakarta/208971/weather-forecast/208971");
  EXPECT_TRUE(weather[0].snippet.starts_with("Jakarta, Jakarta, Indonesia Weather Forecast, with"));
  for (const SearchResult& result : weather) {
    EXPECT_EQ(result.address.find("duckduckgo.com"), std::string::npos) << result.address;
  }
}

TEST(WebSearch, RefusesEmptyAndOverlongQueries) {
  struct Case {
    std::string query;
    std::string_view error;
  };
  std::string emoji;
  for (int i = 0; i < 200; ++i) emoji += "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {" \t \n ", "there was nothing to search for"},
      {std::string(201, 'q'), "that search is too long"},
      {" " + std::string(100, 'q') + "   " + std::string(100, 'q'), "that search is too long"},
      // 200 four-byte characters are 2400 characters once encoded: over the address limit.
      {emoji, "that web address is empty or too long"},
  };
  for (const Case& c : cases) {
    ScriptedFetcher fetcher;
    SteppedClock clock;
    EXPECT_EQ(web_search(c.query, fetcher.fetcher(), clock), std::unexpected(std::string(c.error)));
    EXPECT_TRUE(fetcher.addresses.empty());
  }
}

TEST(WebSearch, AcceptsTwoHundredCharacters) {
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "\xE2\x82\xAC";  // three bytes each: still fits
  for (const std::string& query : {std::string(200, 'q'), euros}) {
    ScriptedFetcher fetcher{{page({result_block("//a.example.org/", "A")})}, {}};
    SteppedClock clock;
    EXPECT_TRUE(web_search(query, fetcher.fetcher(), clock).has_value());
    ASSERT_EQ(fetcher.addresses.size(), 1u);
  }
}

TEST(WebSearch, AsksTheResultsPageOnceWhenItHasResults) {
  ScriptedFetcher fetcher{{page({result_block("//a.example.org/", "A title", "A snippet")})}, {}};
  SteppedClock clock;
  EXPECT_EQ(web_search("  rain  in Oslo ", fetcher.fetcher(), clock),
            "Web search results for \"rain in Oslo\" (via DuckDuckGo):\n1. A title\n"
            "   A snippet\n   https://a.example.org/");
  EXPECT_EQ(fetcher.addresses,
            std::vector<std::string>{"https://html.duckduckgo.com/html/?q=rain+in+Oslo&kl=us-en"});
  EXPECT_TRUE(clock.pauses.empty());
}

TEST(WebSearch, TriesASecondTimeAfterAPause) {
  ScriptedFetcher fetcher{{page({}), page({result_block("//b.example.org/", "B")})}, {}};
  SteppedClock clock;
  EXPECT_EQ(
      web_search("weather", fetcher.fetcher(), clock),
      "Web search results for \"weather\" (via DuckDuckGo):\n1. B\n   https://b.example.org/");
  EXPECT_EQ(fetcher.addresses.size(), 2u);
  EXPECT_EQ(clock.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)});
}

TEST(WebSearch, TellsAHumanCheckFromNoResults) {
  // The bot check as the service shows it (served with status 202).
  const std::string anomaly_page =
      "<html><body><form id=\"challenge-form\" action=\"//duckduckgo.com/anomaly.js?sv=html&cc="
      "botnet\" method=\"POST\"><div class=\"anomaly-modal__mask\"><div "
      "class=\"anomaly-modal__modal\">Unfortunately, bots use DuckDuckGo too.</div></div>"
      "</form></body></html>";
  struct Case {
    std::string first;
    std::string second;
    std::string_view error;
  };
  const Case cases[] = {
      {anomaly_page, anomaly_page, k_human_check},
      {page({}), "<p>We noticed UNUSUAL Traffic from your network</p>", k_human_check},
      {page({}), "<div>Please solve the CAPTCHA</div>", k_human_check},
      // Only the second answer is looked at.
      {"captcha", "<div class=\"no-results\">No  results.</div>", "the search found no results"},
  };
  for (const Case& c : cases) {
    ScriptedFetcher fetcher{{c.first, c.second}, {}};
    SteppedClock clock;
    EXPECT_EQ(web_search("query", fetcher.fetcher(), clock), std::unexpected(std::string(c.error)));
    EXPECT_EQ(fetcher.addresses.size(), 2u);
  }
}

TEST(WebSearch, ReturnsAFetchErrorAtOnce) {
  ScriptedFetcher first{{std::unexpected(std::string("the site answered with error 503"))}, {}};
  SteppedClock clock;
  EXPECT_EQ(web_search("query", first.fetcher(), clock),
            std::unexpected(std::string("the site answered with error 503")));
  EXPECT_EQ(first.addresses.size(), 1u);
  EXPECT_TRUE(clock.pauses.empty());

  ScriptedFetcher second{{page({}), std::unexpected(std::string("the site kept redirecting"))}, {}};
  EXPECT_EQ(web_search("query", second.fetcher(), clock),
            std::unexpected(std::string("the site kept redirecting")));
  EXPECT_EQ(second.addresses.size(), 2u);
}

}  // namespace
}  // namespace pennowl::web
