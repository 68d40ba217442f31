#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "test_data.hpp"

// The benchmarks read the tests' own data; a missing file ends the run with its name.
inline std::string bench_data(std::string_view relative) {
  auto bytes = pennowl::testing::load_test_data(relative);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    std::exit(1);
  }
  return std::move(*bytes);
}
