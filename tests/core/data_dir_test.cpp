/*
 * Checks that the data folder path is worked out from XDG_DATA_HOME and HOME each time it is asked
 * for. EnvironmentGuard saves both variables before the test and restores them afterwards, so the
 * test's settings do not reach other tests.
 */
#include <gtest/gtest.h>

#include "core/data_dir.hpp"

namespace pennowl::core {
namespace {

class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& name : names_) {
      const char* value = std::getenv(name.c_str());
      // A variable that was not set is stored as nullopt, so the destructor unsets it instead of
      // setting it to an empty value.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvironmentGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(DataDir, FollowsTheEnvironmentAtEveryUse) {
  EnvironmentGuard guard({"XDG_DATA_HOME", "HOME"});
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* expected;
  };
  // Only an absolute, valid UTF-8 XDG_DATA_HOME is used; a relative, undecodable or empty one
  // falls back to HOME, and with neither set the folder is relative to the working directory.
  const Case cases[] = {
      {"/data/xdg", "/home/ann", "/data/xdg/Pennowl"},
      {"relative/xdg", "/home/ann", "/home/ann/.local/share/Pennowl"},
      {"/bad/\xff", "/home/ann", "/home/ann/.local/share/Pennowl"},
      {nullptr, "/home/ann", "/home/ann/.local/share/Pennowl"},
      {"", "/home/ann", "/home/ann/.local/share/Pennowl"},
      {nullptr, nullptr, "./Pennowl"},
  };
  for (const Case& c : cases) {
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(data_dir().string(), c.expected);
  }
}

}  // namespace
}  // namespace pennowl::core
