/*
 * Tests CancellableWork. begin gives a handle for a key, or nullptr when exclusive work already
 * holds that key. Shared work may take a key again, and each handle gets its own signal. A handle
 * stays reachable by cancel and cancel_all until it is reset. Both calls return how many live
 * handles they reached.
 */
#include "platform/cancellable_work.hpp"

#include <gtest/gtest.h>

namespace pennowl::platform {
namespace {

using Sharing = CancellableWork::Sharing;

TEST(CancellableWork, ExclusiveWorkRefusesItsKeyUntilTheHolderFinishes) {
  CancellableWork work;
  auto first = work.begin(std::string("https://a/model.gguf"), Sharing::exclusive);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(work.begin(std::string("https://a/model.gguf"), Sharing::exclusive), nullptr);
  auto other = work.begin(std::string("https://b/model.gguf"), Sharing::exclusive);
  EXPECT_NE(other, nullptr);

  // Resetting the holder frees its key for a new begin.
  first.reset();
  EXPECT_NE(work.begin(std::string("https://a/model.gguf"), Sharing::exclusive), nullptr);
}

TEST(CancellableWork, SharedWorkMayHoldOneKeyManyTimes) {
  CancellableWork work;
  auto one = work.begin(std::string("r1"), Sharing::shared);
  auto two = work.begin(std::string("r1"), Sharing::shared);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(&one->signal(), &two->signal());
}

TEST(CancellableWork, CancelReachesTheKeysWorkAndCancelAllReachesTheRest) {
  CancellableWork work;
  auto a = work.begin(std::string("a"), Sharing::shared);
  auto a_again = work.begin(std::string("a"), Sharing::shared);
  auto b = work.begin(std::string("b"), Sharing::shared);
  // Work with no key can be reached only by cancel_all.
  auto keyless = work.begin(std::nullopt, Sharing::exclusive);

  EXPECT_EQ(work.cancel("a"), 2u);
  EXPECT_TRUE(a->signal().cancelled());
  EXPECT_TRUE(a_again->signal().cancelled());
  EXPECT_FALSE(b->signal().cancelled());
  EXPECT_FALSE(keyless->signal().cancelled());
  EXPECT_EQ(work.cancel("zzz"), 0u);

  b.reset();  // finished: no longer reached
  EXPECT_EQ(work.cancel("b"), 0u);
  // The count is 3: the two "a" handles, already cancelled but still live, plus the keyless one.
  EXPECT_EQ(work.cancel_all(), 3u);
  EXPECT_TRUE(keyless->signal().cancelled());

  a.reset();
  a_again.reset();
  keyless.reset();
  EXPECT_EQ(work.cancel_all(), 0u);
}

}  // namespace
}  // namespace pennowl::platform
