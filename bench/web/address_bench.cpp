// Finding the web addresses in a long pasted message: 550 KB holding 40,000 distinct bare site
// names and 4,000 full addresses. The baseline, measured in the same run, is one validating copy
// of the same text, so the figure shows how many such passes the extraction costs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "median_reporter.hpp"
#include "platform/utf8.hpp"
#include "web/policy.hpp"
#include "web/web.hpp"

namespace {

constexpr size_t k_message_size = 550'000;
constexpr int k_names = 40'000;

const std::string& message() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < k_names; ++i) {
      out += "n" + std::to_string(i) + ".org ";
      if (i % 10 == 0)
        out += "https://n" + std::to_string(i) + ".org/a ";
    }
    while (out.size() < k_message_size) out += "and some words between them ";
    out.resize(k_message_size);
    return out;
  }();
  return text;
}

void extract_addresses(benchmark::State& state) {
  size_t found = 0;
  for (auto _ : state) {
    auto addresses = pennowl::web::extract_web_addresses(message());
    found = addresses.size();
    benchmark::DoNotOptimize(addresses);
  }
  state.counters["addresses"] = static_cast<double>(found);
}

void validating_copy(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy = message();
    benchmark::DoNotOptimize(pennowl::platform::is_valid_utf8(copy));
    benchmark::DoNotOptimize(copy);
  }
}

void print_ratio(const Medians& medians) {
  auto extract = medians.find("extract_addresses");
  auto baseline = medians.find("validating_copy");
  if (extract == medians.end() || baseline == medians.end())
    return;
  std::printf(
      "\nmedian extraction from a %zu-byte message with %d names: cpu %.1f ms = %.0f x one "
      "validating copy (cpu %.3f ms)\n",
      message().size(), k_names, extract->second.cpu_ms,
      extract->second.cpu_ms / baseline->second.cpu_ms, baseline->second.cpu_ms);
}

}  // namespace

BENCHMARK(extract_addresses)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(validating_copy)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter(print_ratio);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
