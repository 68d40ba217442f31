/*
 * Tests that raise_open_file_limit lifts the soft descriptor limit to the hard one and returns
 * that value. The fixture saves RLIMIT_NOFILE in SetUp and restores it in TearDown, so the soft
 * limits lowered here do not carry into later tests.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/open_file_limit.hpp"

namespace pennowl::platform {
namespace {

// Puts the process's descriptor limit back as it was when the test began.
class OpenFileLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original_), 0); }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &original_); }

  static rlimit current() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
  }

  rlimit original_{};
};

TEST_F(OpenFileLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  if (original_.rlim_max < 128)
    GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  // Covers a soft limit far below the hard one, just below it, and equal to it. The equal case
  // checks that a limit already at the top still succeeds.
  const rlim_t lowered_soft[] = {64, original_.rlim_max - 1, original_.rlim_max};
  for (rlim_t soft : lowered_soft) {
    SCOPED_TRACE(soft);
    rlimit lowered = original_;
    lowered.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto raised = raise_open_file_limit();
    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ(*raised, original_.rlim_max);
    EXPECT_EQ(current().rlim_cur, original_.rlim_max);
    EXPECT_EQ(current().rlim_max, original_.rlim_max);
  }
}

}  // namespace
}  // namespace pennowl::platform
