// URL parsing throughput over every input of the WHATWG test vectors, against a baseline that
// only validates and copies the same inputs.
#include <benchmark/benchmark.h>

#include <optional>

#include "bench_data.hpp"
#include "core/json.hpp"
#include "platform/utf8.hpp"
#include "web/url.hpp"

namespace {

// One test vector: the input text and its base, with the base already parsed. It stays empty when
// the entry has no string base or that base fails to parse, so the timed loops parse the input
// alone.
struct Case {
  std::string input;
  std::optional<pennowl::web::Url> base;
};

const std::vector<Case>& cases() {
  // Built on the first call only, and every later iteration and benchmark reuses the same vector.
  static const std::vector<Case> loaded = [] {
    std::string text = bench_data("url/urltestdata.json");
    std::vector<Case> out;
    for (const pennowl::Json& entry : pennowl::Json::parse(text)) {
      // Entries that are not objects are skipped.
      if (!entry.is_object())
        continue;
      Case c{entry["input"].get<std::string>(), std::nullopt};
      if (entry["base"].is_string()) {
        auto base = pennowl::web::parse_url(entry["base"].get<std::string>());
        if (base)
          c.base = *base;
      }
      out.push_back(std::move(c));
    }
    return out;
  }();
  return loaded;
}

void BM_BaselineValidateAndCopy(benchmark::State& state) {
  for (auto _ : state) {
    for (const Case& c : cases()) {
      std::string copy = c.input;
      benchmark::DoNotOptimize(pennowl::platform::is_valid_utf8(copy));
      benchmark::DoNotOptimize(copy);
    }
  }
  // Items are counted per input, so all three benchmarks report inputs per second and can be
  // compared directly.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cases().size()));
}
BENCHMARK(BM_BaselineValidateAndCopy);

void BM_ParseWhatwgVectors(benchmark::State& state) {
  for (auto _ : state) {
    for (const Case& c : cases()) {
      // The pointer is null when the case has no base.
      auto url = pennowl::web::parse_url(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cases().size()));
}
BENCHMARK(BM_ParseWhatwgVectors);

// Parsing and serialising again, as the address policy does for every address it checks.
void BM_ParseAndSerialiseWhatwgVectors(benchmark::State& state) {
  for (auto _ : state) {
    for (const Case& c : cases()) {
      auto url = pennowl::web::parse_url(c.input, c.base ? &*c.base : nullptr);
      // Only inputs that parse are serialised, but failed inputs still count as items in the rate.
      if (url)
        benchmark::DoNotOptimize(url->href());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cases().size()));
}
BENCHMARK(BM_ParseAndSerialiseWhatwgVectors);

}  // namespace

BENCHMARK_MAIN();
