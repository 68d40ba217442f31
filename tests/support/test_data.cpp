#include "test_data.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pennowl::testing {

std::filesystem::path test_data_dir() {
  return PENNOWL_TEST_DATA_DIR;
}

std::expected<std::string, std::string> load_test_data(std::string_view relative) {
  std::filesystem::path path = test_data_dir() / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected("missing test data file " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad())
    return std::unexpected("unreadable test data file " + path.string());
  return content.str();
}

std::string read_test_data(std::string_view relative) {
  std::expected<std::string, std::string> bytes = load_test_data(relative);
  if (!bytes) {
    ADD_FAILURE() << bytes.error();
    return {};
  }
  return std::move(*bytes);
}

}  // namespace pennowl::testing
