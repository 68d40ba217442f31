/*
 * Tests the page reader that turns a fetched answer into plain text: body decoding by declared
 * charset, entity decoding, tag stripping, visible-text extraction from HTML, numbered listings of
 * feeds, trimming to a character budget, and media-type acceptance. The helpers below follow the
 * reader's own path: parse_url gives a WebAddress, page_from_answer accepts or rejects the answer
 * by media type, and text_of_page picks HTML, feed or raw handling and adds a "Page:" line. The
 * small function tests fix exact outputs. The real pages and feeds from the shared test data, and
 * the randomly stitched hostile markup, check that results stay valid UTF-8 and within the
 * character limits.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/utf8.hpp"
#include "temp_folder.hpp"
#include "web/fetch.hpp"
#include "web/page_text.hpp"
#include "web/web.hpp"

namespace pennowl::web {
namespace {

// The PENNOWL_SHARED_DIR macro comes from outside these files; the real pages sit under its
// "pages" subfolder and the feeds under "feeds".
const std::filesystem::path k_test_data =
    std::filesystem::path(PENNOWL_SHARED_DIR) / "testdata/web";
// trim_to_chars appends this after a cut. It is ASCII, so its byte size equals its character
// count, which is why the limits below can add k_marker.size() to character counts.
constexpr std::string_view k_marker = "\n[...the page continues; trimmed]";
// The exact error text_of_page gives when nothing readable remains; tests compare it verbatim.
constexpr std::string_view k_no_text =
    "the page had no readable text (it may need a browser to show its content)";

// A parse failure is recorded as a test failure that names the offending text.
WebAddress address_of(std::string_view text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return WebAddress{*url};
}

// What the page reader gives for one answer, as if fetched from `address`.
std::expected<std::string, std::string> reader_text(
    std::string_view body, std::optional<std::string_view> content_type,
    std::string_view address = "https://example.org/dir/page.html") {
  // A media-type rejection from page_from_answer is passed on unchanged. Otherwise text_of_page
  // gives either the text or the no-text error.
  auto page = page_from_answer(address_of(address), content_type, body);
  if (!page)
    return std::unexpected(page.error());
  return text_of_page(*page);
}

// Calls the HTML extractor directly, so no "Page:" line is added, and relative links resolve
// against /dir/page.html.
std::string html_text(std::string_view body) {
  return html_page_text(body, address_of("https://example.org/dir/page.html").url);
}

// Appends unit count times; a count of zero gives an empty string.
std::string repeated(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out.append(unit);
  return out;
}

TEST(DecodeEntities, ReplacesTheKnownReferences) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Together the cases fix the order of decoding: named references first, then numeric ones, and
  // "&amp;" last. So "&#38;lt;" only becomes "&lt;", because the named step has already run, while
  // "&#38;amp;" becomes "&#38;" then "&amp;" then "&". Numeric references need a closing semicolon
  // and at most six digits, and invalid code points are dropped. Unknown named references stay as
  // they are.
  const Case cases[] = {
      {"&nbsp;&lt;&gt;&quot;&#39;&apos;&rsquo;&lsquo;&ldquo;&rdquo;&ndash;&mdash;&hellip;",
       " <>\"''''\"\"--..."},
      {"&#x41;&#65;", "AA"},
      {"&#x1F600; &#233;", "\xF0\x9F\x98\x80 \xC3\xA9"},
      {"a&#xD800;b", "ab"},          // a surrogate names no character
      {"a&#6a5;b", "ab"},            // a letter among decimal digits
      {"a&#x110000;b", "ab"},        // beyond the last code point
      {"&#X41;", "&#X41;"},          // only a lower-case x means hexadecimal
      {"&#1234567;", "&#1234567;"},  // seven digits are no reference
      {"&#; &#x; &#65 &#x41", "&#; &#x; &#65 &#x41"},
      {"&amp;lt;", "&lt;"},  // "&amp;" goes last, so a doubly escaped sign stays a reference
      {"&amp;amp;", "&amp;"},
      {"&#38;lt;", "&lt;"},
      {"&#38;amp;", "&"},
      {"&copy; &eacute; & &;", "&copy; &eacute; & &;"},
      {"&&lt;&", "&<&"},
  };
  // The failure message names the input, because one test body covers every case.
  for (const Case& c : cases) EXPECT_EQ(decode_entities(c.input), c.expected) << c.input;
}

TEST(StripTags, RemovesEveryCompleteTag) {
  // Everything from a "<" to the next ">" goes, with no space put in its place.
  EXPECT_EQ(strip_tags("a<b>bold</b>c"), "aboldc");
  EXPECT_EQ(strip_tags("<p class=\"x\">one</p>\n<br/>two"), "one\ntwo");
  // A bare "<" still pairs with a later ">", so " 2 and 3 " disappears along with the signs. Only
  // a "<" with no ">" after it survives, as in the next line.
  EXPECT_EQ(strip_tags("1 < 2 and 3 > 2"), "1  2");
  EXPECT_EQ(strip_tags("text <b>kept</b> and < an open one"), "text kept and < an open one");
  // The first "<" pairs with the first ">", which removes "<<>"; the last ">" has no opener, so it
  // stays.
  EXPECT_EQ(strip_tags("<<>>"), ">");
}

TEST(CleanFragment, GivesOneLineOfPlainText) {
  // CDATA wrappers are unwrapped before tags go, so the markup inside is stripped as well.
  EXPECT_EQ(clean_fragment("<![CDATA[  Hello <b>World</b>  ]]>"), "Hello World");
  // Runs of white space of any kind, line breaks included, become one space, and the ends are
  // trimmed.
  EXPECT_EQ(clean_fragment("  a\n\t b\r\n  c  "), "a b c");
  EXPECT_EQ(clean_fragment("Tom&nbsp;&amp;&nbsp;Jerry"), "Tom & Jerry");
  // References are decoded after the tags are gone, so escaped markup survives as text.
  EXPECT_EQ(clean_fragment("&lt;p&gt;x&lt;/p&gt;"), "<p>x</p>");
  // Unicode white space (no-break, ideographic) collapses too.
  EXPECT_EQ(clean_fragment("a\xC2\xA0\xE3\x80\x80 b"), "a b");
}

// The limit counts characters, not bytes. Surrounding white space is trimmed before counting, so a
// text that fits comes back without a marker.
TEST(TrimToChars, CutsByCharactersAndMarksTheCut) {
  std::string exact = "  " + repeated("x", 3000) + "  ";
  EXPECT_EQ(trim_to_chars(repeated("x", 3000), 3000), repeated("x", 3000));
  // Here the two outer spaces are trimmed and the 2998 letters fit, so no marker is added.
  EXPECT_EQ(trim_to_chars(" " + repeated("x", 2998) + " ", 3000), repeated("x", 2998));
  // One character over the limit is enough for a cut: the first 3000 are kept, then the marker.
  EXPECT_EQ(trim_to_chars(repeated("x", 3001), 3000), repeated("x", 3000) + std::string(k_marker));
  // Two-byte characters count once each.
  EXPECT_EQ(trim_to_chars(repeated("\xC3\xA9", 11), 10),
            repeated("\xC3\xA9", 10) + std::string(k_marker));
  // White space at the cut is dropped before the marker; the start is left as it is.
  EXPECT_EQ(trim_to_chars(" abc   defg", 6), " abc" + std::string(k_marker));
}

// The expected text shows the rules. The title comes first with a "Title: " prefix. Head, style,
// script, noscript, svg and comments vanish. Each block element gives its own line. A repeated
// line appears once. The "---" line, which has no letter or digit, is gone, and so is the
// one-letter "x" line.
TEST(HtmlPageText, KeepsTitleAndVisibleLines) {
  std::string body = R"(<!DOCTYPE html><html><head><title> A &amp; B </title>
<style>p { color: red }</style><script>var hidden = "script text";</script></head>
<body><!-- a comment --><noscript>enable scripts</noscript><svg><text>drawing</text></svg>
<h1>Main heading</h1><p>First <b>bold</b>paragraph.</p><div>Second&nbsp;block</div>
<p>First <b>bold</b>paragraph.</p><p>---</p><p>x</p><ul><li>one item</li><li>two items</li></ul>
</body></html>)";
  // Inline tags such as b are removed without a space, which is why "boldparagraph" runs together.
  // The nbsp entity becomes an ordinary space.
  EXPECT_EQ(html_text(body),
            "Title: A & B\nMain heading\nFirst boldparagraph.\nSecond block\none item\ntwo items");
}

TEST(HtmlPageText, HiddenPartsNeedAWordBoundaryAfterTheirName) {
  // <headline> and <scripture> are not <head> and <script>; <script-x> is, as \b allows it, and
  // an element may close right after its name.
  std::string body =
      "<html><headline>Breaking news</headline><scripture>, old words</scripture>"
      "<p>kept</p><script-x>gone</script><p>tail</p><script</script><p>end</p>"
      "<HEAD>upper case</Head><p>last</p>";
  // The upper-case HEAD is hidden too, so names match without regard to case. The headline and
  // scripture contents share one line because neither element starts a new line.
  EXPECT_EQ(html_text(body), "Breaking news, old words\nkept\ntail\nend\nlast");
}

// A link target is shown only when the link text has at least fourteen characters: "Thirteen char"
// has thirteen and gets none. Targets resolve against the page address. Spaces around them are
// trimmed, and spaces inside are percent-encoded. Fragment-only, mailto, javascript, ftp and
// unparsable targets are never shown.
TEST(HtmlPageText, ShowsTargetsOfLongLinksOnly) {
  struct Case {
    std::string_view link;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"(<a href="/next">Thirteen char</a>)", "Thirteen char"},
      {R"(<a href="/next">Fourteen chars</a>)", "Fourteen chars (https://example.org/next)"},
      {R"(<a class="x" href='other.html' id="y">A relative link</a>)",
       "A relative link (https://example.org/dir/other.html)"},
      {R"(<a href=" https://news.example.com/a b ">Spaces around it</a>)",
       "Spaces around it (https://news.example.com/a%20b)"},
      {R"(<a href="#top">Back to the very top</a>)", "Back to the very top"},
      {R"(<a href="mailto:someone@example.org">Write to someone here</a>)",
       "Write to someone here"},
      {R"~(<a href="JavaScript:void(0)">Run the page script</a>)~", "Run the page script"},
      {R"(<a href="ftp://files.example.org/x">A file server link</a>)", "A file server link"},
      {R"(<a href="http://[bad">An unparsable link</a>)", "An unparsable link"},
      {R"(<a href="/x"><span>Nested</span> <em>markup text</em></a>)",
       "Nested markup text (https://example.org/x)"},
      {"<a\nhref=\"/y\"\n>Line breaks inside tag</a>",
       "Line breaks inside tag (https://example.org/y)"},
  };
  for (const Case& c : cases) {
    // Wrapping each link alone in a minimal page makes the whole output equal to that one line.
    EXPECT_EQ(html_text("<html><body><p>" + std::string(c.link) + "</p></body></html>"), c.expected)
        << c.link;
  }
}

// Lines in any script are kept when they hold letters or digits. Inner white space collapses as in
// clean_fragment.
TEST(HtmlPageText, KeepsLinesInAnyScriptAndDropsPunctuation) {
  std::string body =
      "<html><p>\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E</p><p>\xE2\x80\x94\xE2\x80\x94</p>"
      "<p>\xD9\xA3\xD9\xA4</p><p>  spaced \t  out  </p></html>";
  // Japanese letters and Arabic-Indic digits count; a line of dashes does not.
  EXPECT_EQ(html_text(body), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n\xD9\xA3\xD9\xA4\nspaced out");
}

// Two thousand paragraphs are far more than 3000 characters, so the cut must happen. The lower
// bound of 2990 allows the text to end a little short of the limit.
TEST(HtmlPageText, CutsLongPagesToTheLimit) {
  std::string body = "<html><title>Long</title>";
  for (int i = 0; i < 2000; ++i) body += "<p>Paragraph number " + std::to_string(i) + "</p>";
  std::string text = html_text(body);
  ASSERT_TRUE(text.ends_with(k_marker));
  EXPECT_LE(platform::count_chars(text), 3000 + k_marker.size());
  EXPECT_GE(platform::count_chars(text), 2990 + k_marker.size());
  // The title element outside a head is also visible text.
  EXPECT_TRUE(text.starts_with("Title: Long\nLong\nParagraph number 0\n"));
}

// Empty arguments leave their element out entirely, so an empty title gives an item with no title
// element at all.
std::string rss_item(std::string_view title, std::string_view link = "",
                     std::string_view description = "") {
  std::string item = "<item>";
  if (!title.empty())
    item += "<title>" + std::string(title) + "</title>";
  if (!link.empty())
    item += "<link>" + std::string(link) + "</link>";
  if (!description.empty())
    item += "<description>" + std::string(description) + "</description>";
  return item + "</item>\n";
}

// Of twelve items only the first ten are read, so 11 and 12 never appear. Item 2 has no title and
// is skipped, but numbers keep their positions, so "3." follows "1.". The channel title is decoded
// and prefixed with "Feed: ".
TEST(FeedText, NumbersTheFirstTenItemsKeepingGaps) {
  std::string body = "<rss><channel><title>Daily &amp; News</title>\n";
  for (int i = 1; i <= 12; ++i) {
    body += rss_item(i == 2 ? "" : "Headline " + std::to_string(i),
                     "https://news.example.com/" + std::to_string(i));
  }
  body += "</channel></rss>";
  std::string expected = "Feed: Daily & News";
  for (int i = 1; i <= 10; ++i) {
    if (i == 2)
      continue;
    // Each entry is its number and title, with the link on the next line indented by three spaces.
    expected += "\n" + std::to_string(i) + ". Headline " + std::to_string(i) +
                "\n   https://news.example.com/" + std::to_string(i);
  }
  EXPECT_EQ(feed_text(body), expected);
}

// An empty channel title gives the "News feed" heading. A description follows the title after " -
// ", is cleaned, and is cut to 140 characters with no marker. "not a link" is not printed as a
// link.
TEST(FeedText, BuildsEntriesFromTitleLinkAndDescription) {
  std::string long_description = repeated("d", 150);
  std::string body =
      "<rss><channel><title></title>" +
      rss_item("<![CDATA[First <b>story</b>]]>", "https://news.example.com/1?at_medium=rss&x=1",
               "Short &lt;summary&gt;") +
      rss_item("Second", "not a link", long_description) +
      "<item><title>Third</title><link rel=\"alternate\" "
      "href=\"https://e.example.com/3?a=1&amp;b\"/>"
      "</item></channel></rss>";
  // The link with an at_medium parameter loses its whole query. The href link in the third item
  // keeps its query, with "&amp;" left undecoded.
  EXPECT_EQ(feed_text(body),
            "News feed\n"
            "1. First story - Short <summary>\n   https://news.example.com/1\n"
            "2. Second - " +
                repeated("d", 140) +
                "\n"
                "3. Third\n   https://e.example.com/3?a=1&amp;b");
}

// In Atom, the title may carry attributes, the link comes from its href attribute, and the summary
// is decoded only after tags are stripped, so escaped markup shows as text. The "entries" element
// is not taken for an entry.
TEST(FeedText, ReadsAtomEntries) {
  std::string body = R"(<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom">
<title type="text">Atom example</title>
<entry><title>Entry one</title><link href="https://blog.example.com/one"/>
<summary type="html">&lt;p&gt;Summary&lt;/p&gt;</summary></entry>
<entries>not an entry</entries>
</feed>)";
  EXPECT_EQ(feed_text(body),
            "Feed: Atom example\n1. Entry one - <p>Summary</p>\n   https://blog.example.com/one");
}

// Without any titled item there is no feed text, whether the items lack titles or there are none
// at all.
TEST(FeedText, GivesNothingWithoutTitledItems) {
  EXPECT_EQ(feed_text("<rss><channel><title>T</title><item><link>x</link></item></channel></rss>"),
            std::nullopt);
  EXPECT_EQ(feed_text("<rss><channel><title>T</title></channel></rss>"), std::nullopt);
}

// Every successful result starts with a "Page:" line holding the address. The media type is
// matched without regard to case, and any parameters after it are ignored.
TEST(TextOfPage, ChoosesHtmlFeedOrRawText) {
  // Raw JSON is passed on uncleaned.
  EXPECT_EQ(reader_text(" {\"a\": \"<b>x</b> &amp;\"} ", "Application/JSON; charset=utf-8"),
            "Page: https://example.org/dir/page.html\n{\"a\": \"<b>x</b> &amp;\"}");
  // A document type declaration after white space makes a text/plain answer HTML.
  EXPECT_EQ(reader_text("\n  <!DOCTYPE html><p>Hello</p>", "text/plain"),
            "Page: https://example.org/dir/page.html\nHello");
  // So does "<html" anywhere.
  EXPECT_EQ(reader_text("prefix <html><p>Hi there</p>", std::nullopt),
            "Page: https://example.org/dir/page.html\nprefix\nHi there");
  // A feed is read as one whatever its media type says.
  EXPECT_EQ(reader_text("<rss><item><title>T1</title></item></rss>", "application/rss+xml"),
            "Page: https://example.org/dir/page.html\nFeed: T1\n1. T1");
  // A feed without titled items is passed on raw.
  EXPECT_EQ(reader_text("<rss><item>x</item></rss>", "text/xml"),
            "Page: https://example.org/dir/page.html\n<rss><item>x</item></rss>");
  // Plain text is cut to 3000 characters.
  auto long_text = reader_text(repeated("a", 3001), std::nullopt);
  // The cut keeps the first 3000 letters, so the text ends in letters and then the marker.
  ASSERT_TRUE(long_text.has_value());
  EXPECT_TRUE(long_text->ends_with(repeated("a", 10) + std::string(k_marker)));
}

// Empty text, white space only, and HTML whose only visible line has no letters or digits all give
// the same error.
TEST(TextOfPage, ReportsPagesWithoutReadableText) {
  EXPECT_EQ(reader_text("", "text/html"), std::unexpected(std::string(k_no_text)));
  EXPECT_EQ(reader_text(" \n\t ", "text/plain"), std::unexpected(std::string(k_no_text)));
  EXPECT_EQ(reader_text("<html><script>app()</script><p>!!</p></html>", "text/html"),
            std::unexpected(std::string(k_no_text)));
  // A title alone still makes two lines.
  EXPECT_EQ(reader_text("<html><head><title>Only a title</title></head><body></body></html>",
                        "text/html"),
            "Page: https://example.org/dir/page.html\nTitle: Only a title");
}

// The recorded media type is lower-cased with its parameters dropped. A missing header counts as
// text/plain, and an empty header is accepted with an empty media type. Images and PDF are
// rejected.
TEST(PageFromAnswer, AcceptsTextLikeMediaTypesOnly) {
  struct Case {
    std::optional<std::string_view> content_type;
    std::string_view media_type;
    bool accepted;
  };
  const Case cases[] = {
      {"text/html; charset=utf-8", "text/html", true},
      {"Application/JSON; charset=utf-8", "application/json", true},
      {"application/atom+xml", "application/atom+xml", true},
      {std::nullopt, "text/plain", true},
      {"", "", true},
      {"image/png", "image/png", false},
      {"Application/PDF", "application/pdf", false},
  };
  for (const Case& c : cases) {
    auto page = page_from_answer(address_of("https://example.org/"), c.content_type, "body");
    if (c.accepted) {
      ASSERT_TRUE(page.has_value()) << c.media_type;
      EXPECT_EQ(page->media_type, c.media_type);
    } else {
      // The rejection names the lower-cased media type.
      EXPECT_EQ(page.error(),
                "that is not a text page (" + std::string(c.media_type) + "), so I cannot read it");
    }
  }
}

// The charset may come from the header (quoted or not), an XML declaration, a meta charset, or a
// meta http-equiv. Latin-1 labels are decoded with the windows-1252 table, so bytes from 0x80 to
// 0x9F become printable characters rather than control codes. A utf-8 header wins over a meta tag.
// An unsupported charset such as koi8-r, or no declaration at all, means the body is read as UTF-8
// and invalid bytes are replaced.
TEST(DecodeBody, ReadsDeclaredLatin1AsWindows1252) {
  struct Case {
    std::string_view label;
    std::string body;
    std::optional<std::string_view> content_type;
    std::string expected;
  };
  const Case cases[] = {
      {"header charset", "caf\xE9 \x80", "text/plain; charset=ISO-8859-1",
       "caf\xC3\xA9 \xE2\x82\xAC"},
      {"quoted header charset", "\xE9", "text/html; charset=\"windows-1252\"", "\xC3\xA9"},
      {"xml declaration", "<?xml version='1.0' encoding='latin1'?><a>\xE9</a>", std::nullopt,
       "<?xml version='1.0' encoding='latin1'?><a>\xC3\xA9</a>"},
      {"meta charset", "<html><meta charset=iso-8859-1><p>\xE9</p>", "text/html",
       "<html><meta charset=iso-8859-1><p>\xC3\xA9</p>"},
      {"meta http-equiv",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Windows-1252\">\x93q\x94",
       "text/html",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Windows-1252\">"
       "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"no declaration", "caf\xE9", "text/plain", "caf\xEF\xBF\xBD"},
      {"utf-8 header wins over meta", "<meta charset=latin1>\xE9", "text/html; charset=utf-8",
       "<meta charset=latin1>\xEF\xBF\xBD"},
      {"other charset", "\xE9", "text/plain; charset=koi8-r", "\xEF\xBF\xBD"},
      {"utf-8 stays", "caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_body(c.body, c.content_type), c.expected) << c.label;
}

// Decoding stops after k_body_limit bytes. The two-byte character starts on the last byte inside
// the limit, so it is cut and becomes one replacement character of three bytes: (k_body_limit - 1)
// + 3 bytes in all.
TEST(DecodeBody, StopsAtTheLimitAndReplacesACutCharacter) {
  std::string body(k_body_limit - 1, 'a');
  body += "\xC3\xA9 and more";
  std::string text = decode_body(body, "text/plain");
  EXPECT_EQ(text.size(), k_body_limit - 1 + 3);
  EXPECT_TRUE(text.ends_with("a\xEF\xBF\xBD"));
}

// ---- the real pages, feeds and hostile inputs ----

struct RealPage {
  // File name under the pages folder.
  std::string_view file;
  // The exact title line expected right after the "Page:" line.
  std::string_view title;
  // A phrase that must appear somewhere in the extracted text.
  std::string_view main_text;
};

TEST(RealPages, GiveTitleAndMainTextWithinTheLimit) {
  const RealPage pages[] = {
      {"news_bbc_obama_gun_laws.html",
       "Title: Obama admits US gun laws are his 'biggest frustration' - BBC News",
       "However, Mr Obama said race relations had improved during his presidency."},
      {"news_ja_yahoo_trendmicro.html",
       "Title: \xE3\x83\x88\xE3\x83\xAC\xE3\x83\xB3\xE3\x83\x89\xE3\x83\x9E\xE3\x82\xA4\xE3\x82\xAF"
       "\xE3\x83\xAD",
       "Yahoo! JAPAN"},
      {"script_heavy_cnnmoney_birth_lottery.html",
       "Title: The 'birth lottery' and economic mobility - Feb. 1, 2016",
       "birth lottery matters more in the U.S. than in most well-off countries"},
      {"script_heavy_reuters_parasite_sag.html",
       "Title: 'Parasite' scores historic upset at SAG awards, boosting Oscar chances | Reuters",
       "Zellweger, likewise, has picked up most of the prizes so far"},
      {"wikipedia_tsne.html", "Title: t-distributed stochastic neighbor embedding - Wikipedia",
       "Technique for dimensionality reduction"},
      {"docs_mercurial_evolve.html",
       "Title: Evolve: Shared Mutable History \xE2\x80\x94 evolve extension for Mercurial",
       "The simplest scenario is a single developer working across two computers."},
  };
  for (const RealPage& page : pages) {
    std::string body = testing::read_file(k_test_data / "pages" / page.file);
    // Every page is served as UTF-8 HTML from one address, so the expected first line is the same
    // for all.
    auto text = reader_text(body, "text/html; charset=utf-8", "https://news.example.com/story");
    ASSERT_TRUE(text.has_value()) << page.file;
    EXPECT_TRUE(
        text->starts_with("Page: https://news.example.com/story\n" + std::string(page.title)))
        << page.file << "\n"
        << text->substr(0, 300);
    EXPECT_NE(text->find(page.main_text), std::string::npos) << page.file;
    // The budget is the "Page:" line plus 3000 characters plus the marker.
    EXPECT_LE(
        platform::count_chars(*text),
        std::string_view("Page: https://news.example.com/story\n").size() + 3000 + k_marker.size())
        << page.file;
    EXPECT_TRUE(platform::is_valid_utf8(*text)) << page.file;
    // No markup or script survives.
    EXPECT_EQ(text->find("<script"), std::string::npos) << page.file;
    // "function(" catches script bodies that escaped the hidden-element rules.
    EXPECT_EQ(text->find("function("), std::string::npos) << page.file;
  }
}

// File name under the feeds folder, the expected heading line, and the start of the first entry
// that must follow it.
struct RealFeed {
  std::string_view file;
  std::string_view heading;
  std::string_view first_entry;
};

TEST(RealFeeds, GiveNumberedHeadlines) {
  const RealFeed feeds[] = {
      {"guardian_us_rss2.xml", "Feed: The Guardian",
       "1. Trump State of the Union address promised unity but emphasized discord - "},
      {"heise_developer_atom.xml", "Feed: heise developer neueste Meldungen",
       "1. Java-Anwendungsserver: Red Hat gibt WildFly 10 frei - Die nun verf\xC3\xBC"
       "gbare"},
      {"google_ads_dev_blog_feedburner_atom.xml", "Feed: Google Ads Developer Blog",
       "1. AdWords and DFP Java client library will soon require Java 7+\n   http"},
      // Declared ISO-8859-1 in its XML declaration: read as windows-1252, accents intact.
      {"jn_pt_ultimas_rss2_iso8859-1.xml",
       "Feed: Jornal de Not\xC3\xAD"
       "cias - \xC3\x9Altimas Not\xC3\xAD"
       "cias",
       "1. M\xC3\xA3"
       "e de utente \xC3\xA9 a nova presidente da Rar\xC3\xADssimas - S\xC3\xB3nia"},
      {"uol_noticias_rss_nodecl_latin1.xml", "Feed: UOL Noticias", "1. Ibope: Bolsonaro perde"},
  };
  for (const RealFeed& feed : feeds) {
    std::string body = testing::read_file(k_test_data / "feeds" / feed.file);
    auto text = reader_text(body, "application/rss+xml", "https://feeds.example.com/rss");
    ASSERT_TRUE(text.has_value()) << feed.file;
    EXPECT_TRUE(text->starts_with("Page: https://feeds.example.com/rss\n" +
                                  std::string(feed.heading) + "\n" + std::string(feed.first_entry)))
        << feed.file << "\n"
        << text->substr(0, 400);
    // Each feed must give at least two entries and never an eleventh.
    EXPECT_NE(text->find("\n2. "), std::string::npos) << feed.file;
    EXPECT_EQ(text->find("\n11. "), std::string::npos) << feed.file;
    // The same bound applies to the hostile markup below.
    EXPECT_LE(platform::count_chars(*text), 40 + 3600 + k_marker.size()) << feed.file;
  }
  // Without a declaration the Latin-1 bytes stay broken UTF-8, replaced.
  std::string undeclared =
      decode_body(testing::read_file(k_test_data / "feeds/uol_noticias_rss_nodecl_latin1.xml"),
                  "application/rss+xml");
  // The same file read through decode_body without any declared charset still holds replacement
  // characters.
  EXPECT_NE(undeclared.find("\xEF\xBF\xBD"), std::string::npos);
  std::string declared = decode_body(
      testing::read_file(k_test_data / "feeds/jn_pt_ultimas_rss2_iso8859-1.xml"), "text/xml");
  // The declared ISO-8859-1 feed decodes with no replacements at all.
  EXPECT_EQ(declared.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(HostileMarkup, RandomMarkupNeverBreaksTheText) {
  // Documents stitched from fragments that open and close the constructs the reader looks for,
  // with broken UTF-8 among them; every answer must be valid UTF-8 within the limits.
  const std::vector<std::string_view> pieces = {"<a href=\"",
                                                "\">",
                                                "</a>",
                                                "<!--",
                                                "-->",
                                                "<script",
                                                "</script>",
                                                "<head>",
                                                "</head",
                                                "&#x",
                                                "&#",
                                                ";",
                                                "41",
                                                "D800",
                                                "&amp;",
                                                "&lt;",
                                                "<title>",
                                                "</title>",
                                                "<item>",
                                                "</item>",
                                                "<link>",
                                                "</link>",
                                                "<rss>",
                                                "<p>",
                                                "</p>",
                                                "\n",
                                                " ",
                                                "word",
                                                "\xC3",
                                                "\xA9",
                                                "\xE2\x80",
                                                "\xFF",
                                                "<![CDATA[",
                                                "]]>",
                                                "<",
                                                ">",
                                                "#top",
                                                "https://x.example/",
                                                "class=\"result__a\" href=\"",
                                                "class=\"result__snippet\"",
                                                "uddg=",
                                                "%2",
                                                "%C3%A9"};
  // A fixed seed makes std::mt19937 give the same documents on every run, so any failure can be
  // reproduced.
  std::mt19937 random(20261213);
  for (int document = 0; document < 400; ++document) {
    std::string body;
    // Each document has fewer than 300 pieces and is read as HTML, as a feed and as plain text.
    size_t length = random() % 300;
    for (size_t i = 0; i < length; ++i) body += pieces[random() % pieces.size()];
    for (std::string_view type : {"text/html", "application/rss+xml", "text/plain"}) {
      auto text = reader_text(body, type);
      if (text) {
        EXPECT_TRUE(platform::is_valid_utf8(*text)) << body;
        EXPECT_LE(platform::count_chars(*text), 40 + 3600 + k_marker.size()) << body;
      } else {
        // Any failure must be the no-text error; no other error may come from accepted media
        // types.
        EXPECT_EQ(text.error(), k_no_text) << body;
      }
    }
    // The fragment functions are given the body after lossy_utf8, so the check is that valid input
    // stays valid through them.
    std::string decoded = platform::lossy_utf8(body);
    EXPECT_TRUE(platform::is_valid_utf8(clean_fragment(decoded))) << body;
    EXPECT_TRUE(platform::is_valid_utf8(decode_entities(decoded))) << body;
  }
}

// Each construct repeated 100,000 times is never closed. The text before it must survive, and the
// output must stay within the "Page:" line allowance plus 3000 characters and the marker.
TEST(HostileMarkup, UnclosedRunsLeaveTheTextReadable) {
  for (std::string_view unit : {"<!--", "<a href=", "<script", "&#", "<a href=\"x\">", "<title>"}) {
    std::string body = "<html><p>Visible start</p>" + repeated(unit, 100'000);
    auto text = reader_text(body, "text/html");
    ASSERT_TRUE(text.has_value()) << unit;
    EXPECT_NE(text->find("Visible start"), std::string::npos) << unit;
    EXPECT_LE(platform::count_chars(*text), 40 + 3000 + k_marker.size()) << unit;
  }
}

}  // namespace
}  // namespace pennowl::web
