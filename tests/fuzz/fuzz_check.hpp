#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A property a fuzz target holds its code to. A broken one aborts, so libFuzzer keeps the input
// that broke it like any crash.
namespace pennowl::fuzz {

inline void check(bool holds, std::string_view what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

}  // namespace pennowl::fuzz
