// Page text extraction (no network) on an ordinary 800 KB page and on hostile pages of the same
// size. The ordinary page is the baseline: each hostile page reports its median time as a
// multiple of the ordinary page's median, measured in the same run. Two further pages stress the
// choice of main content (every tag an element); they are also measured at half the size, to show
// that their cost grows in proportion to the page.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "bench_data.hpp"
#include "median_reporter.hpp"
#include "web/fetch.hpp"
#include "web/page_text.hpp"

namespace {

using namespace pennowl::web;

constexpr size_t k_page_size = 800'000;

// Real pages one after another, as one long document of the body limit's size.
std::string ordinary_page() {
  std::string body;
  while (body.size() < k_page_size) {
    for (const char* name :
         {"news_bbc_obama_gun_laws.html", "wikipedia_tsne.html", "docs_mercurial_evolve.html",
          "news_ja_yahoo_trendmicro.html", "script_heavy_cnnmoney_birth_lottery.html"}) {
      body += bench_data(std::string("web/pages/") + name);
    }
  }
  body.resize(k_page_size);
  return body;
}

// A short visible start, then unclosed runs of `unit` (100,000 for a full page), made exactly
// `size` bytes long.
std::string hostile_page(std::string_view unit, size_t size = k_page_size) {
  std::string body = "<html><p>Visible start of the page</p>";
  for (size_t i = 0; i < 100'000 * size / k_page_size; ++i) body += unit;
  // Padded, or cut to the size as the fetch cuts a body at its limit.
  body.resize(size, ' ');
  return body;
}

// The stress pages, each also measured at half the size under the name with this ending.
constexpr std::string_view k_half_size = "_400k";
constexpr std::array<std::string_view, 2> k_stress_pages = {"nesting", "implied_closes"};

const std::map<std::string, std::string>& inputs() {
  static const std::map<std::string, std::string> all = {
      {"ordinary", ordinary_page()},
      {"comment", hostile_page("<!-- c  ")},
      {"link", hostile_page("<a href=")},
      {"link_quoted", hostile_page("<a href=\"x\">")},
      {"script", hostile_page("<script ")},
      {"reference", hostile_page("&#x1234 ")},
      // Aimed at the choice of content: deep nesting that never closes, and elements that close
      // one another implicitly, each with a sentence of text.
      {"nesting", hostile_page("<div><b>")},
      {"nesting_400k", hostile_page("<div><b>", k_page_size / 2)},
      {"implied_closes", hostile_page("<p>A line, of text.<li><td>")},
      {"implied_closes_400k", hostile_page("<p>A line, of text.<li><td>", k_page_size / 2)},
  };
  return all;
}

void page_text(benchmark::State& state, const std::string& name) {
  const std::string& body = inputs().at(name);
  WebAddress address{*parse_url("https://news.example.com/story")};
  for (auto _ : state) {
    auto page = page_from_answer(address, "text/html", body);
    auto text = text_of_page(*page);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

// Each hostile page's ratio to the ordinary page.
void print_ratios(const Medians& medians) {
  auto baseline = medians.find("page_text/ordinary");
  if (baseline == medians.end())
    return;
  // CPU time is shown beside wall time: on a busy machine only the former is steady.
  const Median base = baseline->second;
  std::printf("\nmedian %-22s wall %7.3f ms, cpu %7.3f ms (target at most 20 ms)\n",
              "ordinary 800 KB page", base.wall_ms, base.cpu_ms);
  auto is_stress = [](std::string_view name) {
    return std::any_of(k_stress_pages.begin(), k_stress_pages.end(), [&](std::string_view page) {
      return name.starts_with(std::string("page_text/") + std::string(page));
    });
  };
  for (const auto& [name, time] : medians) {
    if (name == baseline->first || is_stress(name))
      continue;
    std::printf(
        "median %-22s wall %7.3f ms = %.2f x, cpu %7.3f ms = %.2f x ordinary (target "
        "at most 3 x)\n",
        name.c_str(), time.wall_ms, time.wall_ms / base.wall_ms, time.cpu_ms,
        time.cpu_ms / base.cpu_ms);
  }
  for (std::string_view page : k_stress_pages) {
    auto full = medians.find("page_text/" + std::string(page));
    auto half = medians.find("page_text/" + std::string(page) + std::string(k_half_size));
    if (full == medians.end() || half == medians.end())
      continue;
    std::printf(
        "median %-22s cpu %7.3f ms = %.2f x ordinary; at 400 KB %7.3f ms, so 800 KB costs "
        "%.2f x 400 KB (2 when linear)\n",
        full->first.c_str(), full->second.cpu_ms, full->second.cpu_ms / base.cpu_ms,
        half->second.cpu_ms, full->second.cpu_ms / half->second.cpu_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, body] : inputs()) {
    benchmark::RegisterBenchmark(("page_text/" + name).c_str(),
                                 [name = name](benchmark::State& state) { page_text(state, name); })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter(print_ratios);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
