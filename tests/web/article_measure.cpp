#include "article_measure.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "platform/utf8.hpp"
#include "test_data.hpp"
#include "web/fetch.hpp"
#include "web/markup.hpp"

namespace pennowl::web {

namespace {

constexpr size_t k_line_prefix_chars = 60;
constexpr size_t k_paragraph_minimum = 80;
constexpr size_t k_paragraph_prefix_chars = 40;
constexpr size_t k_budget_for_article = 2500;
constexpr std::string_view k_marker = "[...the page continues; trimmed]";

// The article's text in the reader's own terms: block tags end words, other tags join them,
// references decoded as the reader decodes them, white space collapsed.
std::string article_text(std::string_view expected_html) {
  static const RE2 block_tag(
      "(?i)</?(?:p|div|br|li|h[1-6]|tr|td|th|section|article|header|footer|nav|ul|ol|table|"
      "blockquote|figure|figcaption|main|aside|pre|dd|dt)\\b[^>]*>");
  std::string text(expected_html);
  RE2::GlobalReplace(&text, block_tag, " ");
  return collapse_white_space(decode_entities(strip_tags(text)));
}

// The line without the " (address)" the reader writes after a long link's text.
std::string without_link_targets(std::string_view line) {
  std::string out;
  size_t position = 0;
  while (true) {
    size_t open = line.find(" (http", position);
    if (open == std::string_view::npos)
      break;
    // The address may hold parentheses of its own; the target ends where they balance.
    size_t depth = 0;
    size_t close = open + 1;
    for (; close < line.size(); ++close) {
      if (line[close] == '(') {
        ++depth;
      } else if (line[close] == ')' && --depth == 0) {
        break;
      } else if (line[close] == ' ') {
        break;
      }
    }
    if (close >= line.size() || line[close] != ')') {
      out.append(line.substr(position, open + 1 - position));
      position = open + 1;
      continue;
    }
    out.append(line.substr(position, open - position));
    position = close + 1;
  }
  out.append(line.substr(position));
  return out;
}

std::optional<std::string> first_paragraph_start(std::string_view expected_html) {
  static const RE2 paragraph("(?is)<p\\b[^>]*>(.*?)</p>");
  re2::StringPiece rest(expected_html.data(), expected_html.size());
  std::string inner;
  while (RE2::FindAndConsume(&rest, paragraph, &inner)) {
    std::string text = clean_fragment(inner);
    if (platform::count_chars(text) >= k_paragraph_minimum)
      return std::string(platform::first_chars(text, k_paragraph_prefix_chars));
  }
  return std::nullopt;
}

// The lines of the page text after its "Page:" and "Title:" lines, without the trim marker.
std::vector<std::string_view> body_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t position = 0;
  while (position <= text.size()) {
    size_t end = std::min(text.find('\n', position), text.size());
    std::string_view line = text.substr(position, end - position);
    position = end + 1;
    if (line.starts_with("Page: ") || line.starts_with("Title: ") || line == k_marker)
      continue;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

double ArticleMeasure::share() const {
  return text_chars == 0 ? 1.0 : static_cast<double>(article_chars) / text_chars;
}

double ArticleMeasure::coverage() const {
  size_t room = std::min(article_length, k_budget_for_article);
  return room == 0 ? 1.0 : std::min(1.0, static_cast<double>(article_chars) / room);
}

std::vector<std::string> article_page_names() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(testing::test_data_dir() / "web/articles", error)) {
    if (entry.is_directory())
      names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The measure, and when `report` is given the page text with each line marked.
ArticleMeasure measure(std::string_view name, PageScope scope, std::string* report) {
  std::string folder = "web/articles/" + std::string(name) + "/";
  std::string source = testing::read_test_data(folder + "source.html");
  std::string expected_html =
      platform::lossy_utf8(testing::read_test_data(folder + "expected.html"));

  ArticleMeasure measure;
  measure.page = std::string(name);
  std::string expected = article_text(expected_html);
  measure.article_length = platform::count_chars(expected);
  measure.first_paragraph = first_paragraph_start(expected_html);

  WebAddress address{*parse_url("https://news.example.com/article")};
  std::expected<FetchedPage, std::string> page = page_from_answer(address, "text/html", source);
  std::string text = page ? html_page_text(page->body, address.url, scope) : std::string();

  if (measure.first_paragraph && page) {
    std::string fetched_text = collapse_white_space(decode_entities(strip_tags(page->body)));
    measure.first_paragraph_fetched =
        fetched_text.find(*measure.first_paragraph) != std::string::npos;
  }

  std::string readable;
  for (std::string_view line : body_lines(text)) {
    size_t chars = platform::count_chars(line);
    measure.text_chars += chars;
    std::string plain = without_link_targets(line);
    std::string_view prefix = platform::first_chars(plain, k_line_prefix_chars);
    bool in_article = expected.find(prefix) != std::string::npos;
    if (in_article)
      measure.article_chars += chars;
    // A paragraph with a line break inside reads on across the lines.
    readable += plain;
    readable += ' ';
    if (report)
      *report += (in_article ? "+ " : "- ") + std::string(line) + "\n";
  }
  measure.first_paragraph_found =
      measure.first_paragraph && readable.find(*measure.first_paragraph) != std::string::npos;
  if (report) {
    *report += "\nfirst paragraph: " + measure.first_paragraph.value_or("(none)") +
               (measure.first_paragraph_found     ? " (found)\n"
                : measure.first_paragraph_fetched ? " (missing)\n"
                                                  : " (not within the fetched bytes)\n");
  }
  return measure;
}

}  // namespace

ArticleMeasure measure_article_page(std::string_view name, PageScope scope) {
  return measure(name, scope, nullptr);
}

std::string article_page_report(std::string_view name, PageScope scope) {
  std::string report;
  measure(name, scope, &report);
  return report;
}

void ArticleTotals::add(const ArticleMeasure& measure) {
  ++pages;
  text_chars += measure.text_chars;
  article_chars += measure.article_chars;
  if (measure.first_paragraph) {
    ++pages_with_first_paragraph;
    if (measure.first_paragraph_fetched)
      ++first_paragraphs_fetched;
    if (measure.first_paragraph_found)
      ++first_paragraphs_found;
  }
  if (measure.article_chars == 0)
    ++pages_without_article_text;
  coverage_sum += measure.coverage();
}

double ArticleTotals::share() const {
  return text_chars == 0 ? 1.0 : static_cast<double>(article_chars) / text_chars;
}

double ArticleTotals::mean_coverage() const {
  return pages == 0 ? 0.0 : coverage_sum / pages;
}

}  // namespace pennowl::web
