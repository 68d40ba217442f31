/*
 * Tests RFC 3339 formatting from broken-down fields with a given offset and nanoseconds, and local
 * time formatting with English names. fields builds a std::tm, whose years count from 1900 and
 * months from 0.
 */
#include <gtest/gtest.h>

#include "platform/local_time.hpp"

namespace pennowl::platform {
namespace {

std::tm fields(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

TEST(Rfc3339, OffsetsAndFractions) {
  struct Case {
    long offset_seconds;
    long nanoseconds;
    const char* expected;
  };
  // Fractions are cut to whole groups of three digits: 500000000 ns shows as .500 and 250000 ns as
  // .000250, while 123456700 and 1 need all nine, and zero shows none. Offsets print as signed
  // hours and minutes, such as -16200 s as -04:30 and 19800 s as +05:30.
  const Case cases[] = {
      {3600, 123456700, "2026-03-07T09:05:00.123456700+01:00"},
      {0, 0, "2026-03-07T09:05:00+00:00"},
      {-(4 * 3600 + 30 * 60), 500000000, "2026-03-07T09:05:00.500-04:30"},
      {19800, 250000, "2026-03-07T09:05:00.000250+05:30"},
      {0, 1, "2026-03-07T09:05:00.000000001+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339_from_parts(fields(2026, 3, 7, 9, 5, 0), c.offset_seconds, c.nanoseconds),
              c.expected);
  }
}

TEST(LocalTime, EnglishNamesWhateverTheLocale) {
  // TZ set to UTC and applied with tzset makes local time equal UTC, so the expected strings are
  // fixed.
  setenv("TZ", "UTC", 1);
  tzset();
  setlocale(LC_ALL, "C.UTF-8");
  // 2025-03-07 09:05:12 UTC was a Friday.
  TimePoint when = std::chrono::system_clock::from_time_t(1741338312);
  EXPECT_EQ(format_local_time("%A, %B %d, %Y %H:%M", when), "Friday, March 07, 2025 09:05");
  EXPECT_EQ(format_local_time("%Y%m%d-%H%M%S", when), "20250307-090512");
  EXPECT_EQ(rfc3339_local(when), "2025-03-07T09:05:12+00:00");
  EXPECT_EQ(rfc3339_local(when + std::chrono::milliseconds(5)), "2025-03-07T09:05:12.005+00:00");
}

}  // namespace
}  // namespace pennowl::platform
