// Parsing a 100 KB results page. The baseline, measured in the same run, is one plain pass over
// the same bytes (lower-casing them, as the human-check test does), so the figure shows how many
// such passes the parse costs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_data.hpp"
#include "median_reporter.hpp"
#include "web/search.hpp"

namespace {

using namespace pennowl::web;

constexpr size_t k_page_size = 100'000;

// The real page with an advertisement first, its result blocks repeated one by one until the
// page holds 100 KB, so the parse walks a full page of snippets.
std::string results_page() {
  std::string page = bench_data("web/ddg/ddg_html_results_with_ad_weather-Jakarta.html");
  const std::string marker = "<div class=\"result ";
  size_t first = page.find(marker);
  size_t last = page.rfind("<div class=\"nav-link\">");
  if (first == std::string::npos || last == std::string::npos || last < first)
    return page;
  std::vector<std::string> blocks;
  for (size_t start = first; start < last;) {
    size_t next = std::min(page.find(marker, start + 1), last);
    blocks.push_back(page.substr(start, next - start));
    start = next;
  }
  std::string tail = page.substr(last);
  std::string body = page.substr(0, last);
  for (size_t i = 0; body.size() + tail.size() < k_page_size; ++i) {
    body += blocks[i % blocks.size()];
  }
  return body + tail;
}

const std::string& page() {
  static const std::string body = results_page();
  return body;
}

void parse_results(benchmark::State& state) {
  for (auto _ : state) {
    auto results = parse_results_page(page());
    benchmark::DoNotOptimize(results);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page().size()));
}

void lower_case_pass(benchmark::State& state) {
  for (auto _ : state) {
    std::string lower = page();
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    benchmark::DoNotOptimize(lower);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page().size()));
}

void print_target(const Medians& medians) {
  auto parse = medians.find("parse_results");
  auto baseline = medians.find("lower_case_pass");
  if (parse == medians.end() || baseline == medians.end())
    return;
  std::printf(
      "\nmedian parse of a %zu-byte results page: wall %.3f ms, cpu %.3f ms (target at most "
      "2 ms) = %.1f x one lower-casing pass (cpu %.3f ms)\n",
      page().size(), parse->second.wall_ms, parse->second.cpu_ms,
      parse->second.cpu_ms / baseline->second.cpu_ms, baseline->second.cpu_ms);
}

}  // namespace

BENCHMARK(parse_results)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(lower_case_pass)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter(print_target);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
