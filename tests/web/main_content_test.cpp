#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "article_measure.hpp"
#include "platform/utf8.hpp"
#include "web/page_outline.hpp"
#include "web/page_text.hpp"

namespace pennowl::web {
namespace {

const Url& page_address() {
  static const Url address = *parse_url("https://example.org/story");
  return address;
}

std::string main_text(std::string_view body) {
  return html_page_text(body, page_address(), PageScope::main_content);
}

std::string whole_text(std::string_view body) {
  return html_page_text(body, page_address(), PageScope::whole_page);
}

// Sentences that read as prose: long, with commas and full stops.
std::string prose(std::string_view topic, int sentences = 4) {
  std::string text;
  for (int i = 0; i < sentences; ++i) {
    text += "The " + std::string(topic) + " report, sentence " + std::to_string(i) +
            ", tells what happened there, who saw it, and why it matters to the town. ";
  }
  return text;
}

std::string paragraphs(std::string_view topic, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += "<p>" + prose(std::string(topic) + " part " + std::to_string(i)) + "</p>\n";
  return out;
}

std::string link_list(std::string_view label, int count) {
  std::string out = "<ul>";
  for (int i = 0; i < count; ++i) {
    out += "<li><a href=\"/" + std::to_string(i) + "\">" + std::string(label) + " " +
           std::to_string(i) + "</a></li>";
  }
  return out + "</ul>";
}

// A page with a menu, an article and a footer of links; `inside` goes into the article's body
// right after its first paragraph.
std::string news_page(std::string_view inside) {
  return "<html><head><title>Town news</title></head><body>" + link_list("Menu entry", 30) +
         "<div class=\"story\"><h1>Storm hits the town</h1>" + paragraphs("storm", 1) +
         std::string(inside) + paragraphs("aftermath", 4) + "</div>" +
         link_list("Footer link", 30) + "</body></html>";
}

TEST(MainContent, LeavesOutWhatAReaderNeverReads) {
  // Each holds prose that would be read if the rule did not leave it out.
  const std::string furniture = "<p>" + prose("furniture") + "</p>";
  const std::vector<std::string> cases = {
      "<nav>" + furniture + "</nav>",
      "<aside>" + furniture + "</aside>",
      "<form action=\"/subscribe\">" + furniture + "<input name=\"mail\"></form>",
      "<menu>" + furniture + "</menu>",
      "<header>" + furniture + "</header>",
      "<footer>" + furniture + "</footer>",
      "<div hidden>" + furniture + "</div>",
      "<div aria-hidden=\"TRUE\">" + furniture + "</div>",
      "<div role=\"navigation\">" + furniture + "</div>",
      "<div role=\"banner\">" + furniture + "</div>",
      "<div role=\"contentinfo\">" + furniture + "</div>",
      "<div role=\"Complementary\">" + furniture + "</div>",
      "<div style=\"color: red; DISPLAY : none\">" + furniture + "</div>",
      "<div style=\"visibility:hidden\">" + furniture + "</div>",
      "<p>Before <span hidden>" + prose("furniture", 1) + "</span>after.</p>",
      "<template>" + furniture + "</template>",
      "<button>" + prose("furniture", 1) + "</button>",
  };
  for (const std::string& inside : cases) {
    std::string text = main_text(news_page(inside));
    EXPECT_EQ(text.find("furniture"), std::string::npos) << inside << "\n" << text;
    EXPECT_NE(text.find("The storm part 0 report"), std::string::npos) << inside;
    EXPECT_NE(text.find("The aftermath part 3 report"), std::string::npos) << inside;
    EXPECT_EQ(text.find("Menu entry"), std::string::npos) << inside;
    EXPECT_EQ(text.find("Footer link"), std::string::npos) << inside;
  }
  // An inline element left out joins the words around it, as on screen.
  EXPECT_NE(main_text(news_page(cases[14])).find("\nBefore after.\n"), std::string::npos);
}

TEST(MainContent, LeavesOutBlocksThatAreMostlyLinks) {
  std::string text = main_text(news_page("<div class=\"related\">" +
                                         link_list("Related story with a long title", 6) +
                                         "</div><p>Short <a href=\"/x\">link</a> in a line.</p>"));
  EXPECT_EQ(text.find("Related story"), std::string::npos) << text;
  // A line with a few links is text with links, not a link block.
  EXPECT_NE(text.find("Short link in a line."), std::string::npos) << text;
}

TEST(MainContent, KeepsWhatBelongsToTheArticle) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The article's own header and footer, and those of a section.
      {"<article><header><p>By a reporter on Monday</p></header>" + paragraphs("storm", 4) +
           "<footer><p>Filed under weather</p></footer></article>",
       "Filed under weather"},
      {"<main><section><header><p>Section lead line</p></header>" + paragraphs("storm", 4) +
           "</section></main>",
       "Section lead line"},
      // A form holding the whole page (some sites wrap every page in one).
      {"<form id=\"page\">" + paragraphs("storm", 4) +
           "<p>Closing line of the form page.</p></form>",
       "Closing line of the form page."},
      // A short link inside a paragraph, and a list in the article.
      {"<div>" + paragraphs("storm", 3) +
           "<ul><li>First point of the list</li><li>Second point</li></ul></div>",
       "First point of the list"},
  };
  for (const auto& [body, kept] : cases) {
    std::string page = "<html><body>" + link_list("Menu entry", 30) + body + "</body></html>";
    std::string text = main_text(page);
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_EQ(text.find("Menu entry"), std::string::npos) << kept;
  }
}

TEST(MainContent, PrefersTheOneClearArticleOrMainPart) {
  // Teasers with some prose each beside one article: the article is read, from its headline on.
  std::string teasers;
  for (int i = 0; i < 5; ++i)
    teasers += "<article><h2>Teaser " + std::to_string(i) + "</h2><p>" + prose("teaser", 1) +
               "</p></article>";
  std::string page = "<html><body>" + teasers +
                     "<article><h1>The headline of the story</h1><p>Byline</p>" +
                     paragraphs("storm", 6) + "</article>" + teasers + "</body></html>";
  std::string text = main_text(page);
  EXPECT_TRUE(text.starts_with("The headline of the story\nByline\nThe storm part 0")) << text;
  EXPECT_EQ(text.find("Teaser"), std::string::npos) << text;

  // A main part scopes the search: the sidebar story outside it is not a candidate even though
  // it holds more prose than any single block inside.
  std::string with_main = "<html><body><div class=\"sidebar-story\">" + paragraphs("sidebar", 3) +
                          "</div><div role=\"main\">" + paragraphs("storm", 2) + "<div>" +
                          paragraphs("aftermath", 2) + "</div></div></body></html>";
  std::string main_part = main_text(with_main);
  EXPECT_TRUE(main_part.starts_with("The storm part 0")) << main_part;
  EXPECT_EQ(main_part.find("sidebar"), std::string::npos) << main_part;
}

TEST(MainContent, KeepsProseSiblingsOfTheChosenBlock) {
  // The lead paragraph beside the body, and the body split around an advertisement: the densest
  // block is the first half of the body; its prose siblings join it, the link block does not.
  std::string page = "<html><body>" + link_list("Menu entry", 40) +
                     "<div class=\"story\"><p class=\"lead\">" + prose("lead", 2) +
                     "</p><div class=\"body\">" + paragraphs("storm", 5) +
                     "</div><div class=\"ad\">" + link_list("Sponsored offer", 12) + "</div>" +
                     "<div class=\"body\">" + paragraphs("aftermath", 2) + "</div>" +
                     link_list("Tag", 40) + "</div></body></html>";
  std::string text = main_text(page);
  size_t lead = text.find("The lead report");
  size_t storm = text.find("The storm part 4");
  size_t aftermath = text.find("The aftermath part 0");
  EXPECT_NE(lead, std::string::npos) << text;
  EXPECT_LT(lead, storm) << text;
  EXPECT_NE(aftermath, std::string::npos) << text;
  EXPECT_EQ(text.find("Sponsored offer"), std::string::npos) << text;
  EXPECT_EQ(text.find("Menu entry"), std::string::npos) << text;
}

TEST(MainContent, ReadsTheWholePageWhenNoPartStandsOut) {
  std::string results;
  for (int i = 0; i < 12; ++i) {
    results += "<div class=\"result\"><a href=\"/r" + std::to_string(i) + "\">Result title " +
               std::to_string(i) + "</a><p>A short snippet, one line of it.</p></div>";
  }
  const std::vector<std::string> pages = {
      // A short page.
      "<html><title>Hello</title><body><nav><a href=\"/\">Home</a></nav><p>Just a few "
      "words.</p></body></html>",
      // A list of links.
      "<html><body><h1>Index</h1>" + link_list("Chapter", 40) + "</body></html>",
      // A results page: the prose is spread over many small parts.
      "<html><body><h1>Results</h1>" + results + "</body></html>",
      // Text without any markup.
      prose("plain", 10),
  };
  for (const std::string& page : pages) EXPECT_EQ(main_text(page), whole_text(page)) << page;
}

std::string deep_nesting(int depth) {
  std::string page;
  for (int i = 0; i < depth; ++i) page += "<div>";
  return page + paragraphs("deep", 3);
}

TEST(MainContent, SurvivesHostileNesting) {
  // Deep nesting, unclosed and misnested elements, stray end tags and an unclosed tag at the
  // end: the outline never recurses, and every kept range lies within the page.
  const std::vector<std::string> bodies = {
      deep_nesting(100'000),
      "<p>" + prose("one") + "<p>" + prose("two") + "<li>" + prose("three") + "</b></i></div>",
      "<b><i>" + paragraphs("misnested", 4) + "</b></i></td></tr></table></p></p>",
      "<table><tr><td>" + paragraphs("cell", 3) + "<td>" + prose("next cell") +
          "<tr><td>row</table>",
      paragraphs("open tag at the end", 4) + "<div class=\"unfinished",
      "<dl><dt>" + prose("term") + "<dd>" + prose("definition") + "<dt>another</dl>",
  };
  for (const std::string& body : bodies) {
    std::string text = main_text(body);
    EXPECT_TRUE(platform::is_valid_utf8(text));
    EXPECT_LE(platform::count_chars(text), 3000 + 40u);
    EXPECT_FALSE(text.empty()) << body.substr(0, 200);
  }
  // Paragraphs and cells close implicitly, so the second paragraph is not inside the first.
  EXPECT_NE(main_text(bodies[1]).find("The two report"), std::string::npos);
}

TEST(MainContent, AScriptLeftOpenHidesTheRestOfThePage) {
  // A page cut off inside a script (the body limit): what follows its start is script text.
  std::string page = "<html><body><div>" + paragraphs("story", 4) + "</div><script>var text = \"" +
                     prose("script", 6) + "\";";
  std::string text = main_text(page);
  EXPECT_NE(text.find("The story part 3 report"), std::string::npos) << text;
  EXPECT_EQ(text.find("script"), std::string::npos) << text;
}

TEST(PageOutline, CountsTextLinksAndProse) {
  // Characters other than white space, counted the same in runs of ASCII and of other scripts;
  // commas and full stops (also ideographic ones) make a run read as sentences.
  const std::string sentence = "One, two. Three four five six seven eight nine ten.";  // 42
  const std::string cjk = "\xE4\xB8\x80\xE3\x80\x81\xE4\xBA\x8C";                      // 3
  std::string html = "<div><p>" + sentence + "</p><p>" + cjk + "</p><ul><li><a href=\"/\">" +
                     "Link text here</a></li></ul><nav>" + sentence + "</nav></div>";
  detail::PageOutline outline = detail::outline_page(html);
  const detail::OutlineElement& root = outline.elements[0];
  EXPECT_EQ(root.text, 42u + 3 + 12);  // the navigation counts nowhere
  EXPECT_EQ(root.link_text, 12u);
  EXPECT_EQ(root.prose, 42u);  // the short lines are not prose
  ASSERT_GE(outline.elements.size(), 2u);
  EXPECT_EQ(outline.elements[1].begin, 0u);
  EXPECT_EQ(outline.elements[1].end, html.size());
}

// The marked real pages: each page's article cut out by hand beside the page as received.
TEST(MarkedArticlePages, TheTextIsTheArticleFromItsFirstParagraph) {
  std::vector<std::string> names = article_page_names();
  ASSERT_EQ(names.size(), 44u) << "marked pages under tests/data/web/articles";
  ArticleTotals totals;
  for (const std::string& name : names) {
    ArticleMeasure measure = measure_article_page(name, PageScope::main_content);
    totals.add(measure);
    if (measure.first_paragraph_fetched) {
      EXPECT_TRUE(measure.first_paragraph_found)
          << name << ": the article's first paragraph is missing (\"" << *measure.first_paragraph
          << "\")";
    }
  }
  RecordProperty("article_share_percent", static_cast<int>(100 * totals.share()));
  EXPECT_GE(totals.share(), 0.85) << "article characters " << totals.article_chars << " of "
                                  << totals.text_chars;
  // Every page whose article lies within the fetched bytes gives some of it.
  EXPECT_LE(totals.pages_without_article_text,
            totals.pages_with_first_paragraph - totals.first_paragraphs_fetched);
}

}  // namespace
}  // namespace pennowl::web
