#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The project's own test data (tests/data): real pages, feeds and vectors written by others, each
// folder with a SOURCE.md naming where its files come from.

namespace pennowl::testing {

// The tests/data folder of the source tree.
std::filesystem::path test_data_dir();

// The bytes of tests/data/<relative>, or an error naming the file when it cannot be read.
std::expected<std::string, std::string> load_test_data(std::string_view relative);

// For tests: the bytes of tests/data/<relative>; a file that cannot be read fails the running
// test with a message naming it (and gives an empty text).
std::string read_test_data(std::string_view relative);

}  // namespace pennowl::testing
