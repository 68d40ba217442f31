/*
 * Tests the download helpers against a clock built from fixed offsets, so every speed, estimate
 * and pacing choice is exact and repeatable. TransferMeter gets a start and then running totals,
 * and derives speed over recent seconds and the time left. ProgressPacing decides when a report is
 * due from percent steps or elapsed time. The remaining checks cover a downloaded file's header,
 * its name, and the name of its partial file.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/library/download.hpp"
#include "runtime/library/download_progress.hpp"

namespace pennowl::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns a time point that many milliseconds after the clock's zero; only the differences matter.
platform::TimePoint at(milliseconds since_start) {
  return platform::TimePoint{} + since_start;
}

TEST(TransferMeter, SpeedAndTimeLeftFollowTheLastFewSeconds) {
  TransferMeter meter;
  // restart takes the start time and the 1000 bytes already present.
  meter.restart(at(milliseconds(0)), 1000);
  EXPECT_EQ(meter.bytes_per_second(), 0u);
  EXPECT_EQ(meter.seconds_left(10'000), std::nullopt) << "nothing has moved yet";
  // 1000 bytes a second for 10 s: the window holds only the last 5 s or so.
  for (int second = 1; second <= 10; ++second)
    meter.record(at(seconds(second)), 1000 + 1000 * static_cast<std::uint64_t>(second));
  EXPECT_EQ(meter.bytes_per_second(), 1000u);
  // 20500 − 11000 = 9500 bytes at 1000 a second is 9.5 s, rounded up to 10.
  EXPECT_EQ(meter.seconds_left(20'500), 10u) << "9500 bytes left, rounded up";
  EXPECT_EQ(meter.seconds_left(std::nullopt), std::nullopt);
  // A stall shows within the window: no bytes for 6 s.
  meter.record(at(seconds(16)), 11'000);
  EXPECT_LT(meter.bytes_per_second(), 1000u);
  // The end: no time left, however slow it was.
  meter.record(at(seconds(17)), 20'500);
  EXPECT_EQ(meter.seconds_left(20'500), 0u);
  // A transfer that starts over does not count as negative speed.
  meter.record(at(seconds(18)), 0);
  EXPECT_EQ(meter.bytes_per_second(), 0u);
}

TEST(ProgressPacing, FirstEachPercentAndOnceASecond) {
  ProgressPacing pacing;
  EXPECT_TRUE(pacing.due(at(milliseconds(0)), 0, 1000));
  // 5 of 1000 bytes is 0.5%, the same whole percent as the last report.
  EXPECT_FALSE(pacing.due(at(milliseconds(10)), 5, 1000)) << "still 0%";
  EXPECT_TRUE(pacing.due(at(milliseconds(20)), 10, 1000)) << "1%";
  EXPECT_FALSE(pacing.due(at(milliseconds(30)), 11, 1000));
  // 12 bytes is still 1%, but 1010 ms have passed since the report at 20 ms.
  EXPECT_TRUE(pacing.due(at(milliseconds(1030)), 12, 1000)) << "a second since the last";
  // Without a total, only the clock.
  ProgressPacing unknown;
  EXPECT_TRUE(unknown.due(at(milliseconds(0)), 0, std::nullopt));
  // 999 ms is under a second, so no report is due however many bytes arrived.
  EXPECT_FALSE(unknown.due(at(milliseconds(999)), 1 << 20, std::nullopt));
  EXPECT_TRUE(unknown.due(at(milliseconds(1000)), 2 << 20, std::nullopt));
}

// Four magic bytes must match exactly, followed by a four-byte version read low byte first.
// Versions 3 and 2 pass, while 1, a set high byte, seven bytes or lowercase magic fail.
TEST(DownloadChecks, GgufHeaders) {
  struct Case {
    std::string bytes;
    bool gguf;
  };
  const Case cases[] = {
      {std::string("GGUF\x03\x00\x00\x00", 8), true},
      {std::string("GGUF\x02\x00\x00\x00rest", 12), true},
      {std::string("GGUF\x01\x00\x00\x00", 8), false},
      {std::string("GGUF\x03\x00\x00\x01", 8), false},
      {std::string("GGUF\x03\x00\x00", 7), false},
      {std::string("gguf\x03\x00\x00\x00", 8), false},
      {"<!doctype html>", false},
      {"", false},
  };
  for (const Case& one : cases) EXPECT_EQ(is_gguf_header(one.bytes), one.gguf) << one.bytes;
}

// The ".gguf" ending matches whatever its case. Names that are empty, start with a dot, hold a
// slash or NUL, are not UTF-8, or run to 257 bytes are refused.
TEST(DownloadChecks, PlainModelFileNames) {
  EXPECT_TRUE(is_plain_model_file_name("model.gguf"));
  EXPECT_TRUE(is_plain_model_file_name("Llama-3.2-3B-Instruct-Q4_K_M.GGUF"));
  const std::string refused[] = {"",
                                 ".gguf",
                                 ".hidden.gguf",
                                 "a/b.gguf",
                                 "model.bin",
                                 std::string("a\0b.gguf", 8),
                                 std::string(252, 'x') + ".gguf",
                                 "\xff.gguf"};
  for (const std::string& name : refused) EXPECT_FALSE(is_plain_model_file_name(name)) << name;
}

// The name depends only on the address, so a restarted download finds its earlier partial file,
// and other addresses get other names.
TEST(DownloadChecks, PartialFilesAreHiddenAndNamedByTheAddress) {
  std::string name = partial_download_name("https://example.org/a.gguf");
  EXPECT_TRUE(name.starts_with(".download-")) << name;
  EXPECT_TRUE(name.ends_with(".part")) << name;
  EXPECT_EQ(name, partial_download_name("https://example.org/a.gguf"));
  EXPECT_NE(name, partial_download_name("https://example.org/b.gguf"));
}

}  // namespace
}  // namespace pennowl::runtime
