// How much of the page text is the article, on the real pages whose article is marked out beside
// them (tests/data/web/articles): per page and in total, for the whole page as the text rules
// read it without a choice of content (the baseline) and for the main content they read now.
//   web_article_share_bench            totals, and the pages where the two differ
//   web_article_share_bench --all      every page
//   web_article_share_bench --show NAME  the text of one page, each line marked when it is found
//                                        in the article ('+') or not ('-')

#include <cstdio>
#include <string>
#include <string_view>

#include "article_measure.hpp"

namespace {

using namespace pennowl::web;

void print_page(const ArticleMeasure& before, const ArticleMeasure& after) {
  auto paragraph = [](const ArticleMeasure& m) {
    return !m.first_paragraph          ? "-"
           : m.first_paragraph_found   ? "yes"
           : m.first_paragraph_fetched ? "NO"
                                       : "cut";
  };
  std::printf("%-40s %5.0f %% %5.0f %% %4s | %5.0f %% %5.0f %% %4s\n", before.page.c_str(),
              100 * before.share(), 100 * before.coverage(), paragraph(before), 100 * after.share(),
              100 * after.coverage(), paragraph(after));
}

void print_totals(const char* label, const ArticleTotals& totals) {
  std::printf(
      "%-12s article share %5.1f %% of %zu characters, mean coverage %5.1f %%, first paragraph "
      "in %zu of %zu pages (%zu within the fetched bytes), %zu pages without article text\n",
      label, 100 * totals.share(), totals.text_chars, 100 * totals.mean_coverage(),
      totals.first_paragraphs_found, totals.pages_with_first_paragraph,
      totals.first_paragraphs_fetched, totals.pages_without_article_text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--show") {
    std::fputs(article_page_report(argv[2], PageScope::main_content).c_str(), stdout);
    return 0;
  }
  bool all = argc > 1 && std::string_view(argv[1]) == "--all";
  std::vector<std::string> names = article_page_names();
  if (names.empty()) {
    std::fprintf(stderr, "no marked article pages under tests/data/web/articles\n");
    return 1;
  }
  ArticleTotals before_totals;
  ArticleTotals after_totals;
  std::printf("%-40s %7s %7s %4s | %7s %7s %4s\n", "page (whole page | main content)", "share",
              "cover", "1st", "share", "cover", "1st");
  for (const std::string& name : names) {
    ArticleMeasure before = measure_article_page(name, PageScope::whole_page);
    ArticleMeasure after = measure_article_page(name, PageScope::main_content);
    before_totals.add(before);
    after_totals.add(after);
    bool differs = before.article_chars != after.article_chars ||
                   before.text_chars != after.text_chars ||
                   before.first_paragraph_found != after.first_paragraph_found;
    if (all || differs)
      print_page(before, after);
  }
  std::printf(
      "\n%zu marked pages (share: article characters of all characters given; coverage: "
      "article characters given of what the budget could hold of the article; 1st: the "
      "article's first paragraph in the text, \"cut\" when it lies beyond the fetched bytes)\n",
      names.size());
  print_totals("whole page", before_totals);
  print_totals("main content", after_totals);
  return 0;
}
