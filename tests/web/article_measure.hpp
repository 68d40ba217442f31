#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/page_text.hpp"

// How much of a page's text is its article, judged against the article cut out by hand
// (tests/data/web/articles: each folder holds the page as received and the article alone).
//
// The page text is split into lines (its title line and the trim marker left out); a line belongs
// to the article when its first 60 characters, with the link targets the reader adds taken out,
// occur in the article's white-space-collapsed text. The article's first paragraph is its first
// <p> of at least 80 characters; it is found when its first 40 characters occur in the page text.
// Pages are read as the reader reads them, only their first 800,000 bytes.

namespace pennowl::web {

struct ArticleMeasure {
  std::string page;
  size_t text_chars = 0;      // characters of the page text's lines
  size_t article_chars = 0;   // of those, the characters of lines found in the article
  size_t article_length = 0;  // characters of the article's own text
  std::optional<std::string> first_paragraph;  // its first 40 characters, when it has one
  // The first paragraph lies within the bytes the reader fetches (800,000): a page can hold its
  // article further on, beyond what any choice of content could give.
  bool first_paragraph_fetched = false;
  bool first_paragraph_found = false;

  double share() const;  // article_chars / text_chars (1 for an empty text)
  // article_chars against what the budget could hold of the article (its length, at most 2,500).
  double coverage() const;
};

// The names of the marked pages, sorted.
std::vector<std::string> article_page_names();

// Measures the text the page reader gives for one marked page.
ArticleMeasure measure_article_page(std::string_view name, PageScope scope);

// The page text of one marked page with each line marked '+' when it is found in the article and
// '-' when not, and the first paragraph's start; for looking into one page.
std::string article_page_report(std::string_view name, PageScope scope);

struct ArticleTotals {
  size_t pages = 0;
  size_t text_chars = 0;
  size_t article_chars = 0;
  size_t pages_with_first_paragraph = 0;
  size_t first_paragraphs_fetched = 0;
  size_t first_paragraphs_found = 0;
  size_t pages_without_article_text = 0;
  double coverage_sum = 0;

  void add(const ArticleMeasure& measure);
  double share() const;
  double mean_coverage() const;
};

}  // namespace pennowl::web
