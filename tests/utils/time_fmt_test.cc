/*
 * Tests the log-time helpers. format_log_time shifts Unix seconds by an offset in minutes and
 * renders "dd/Mon/yyyy:hh:mm:ss ±hhmm", or "Invalid Date" when the shifted time falls before 1970.
 * civil_from_seconds is checked against an independent calendar walk, and log_date against text
 * with missing parts. LogTimeCache and now_log_time are checked against an injected clock and the
 * real clock.
 */
#include "utils/time_fmt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>

namespace larkspire {
namespace {

// guards describes the case; SCOPED_TRACE prints it, so a failing row names itself.
struct FormatRow {
  const char* guards;
  uint64_t unix_seconds;
  int64_t offset_minutes;
  const char* expected;
};

TEST(FormatLogTime, RendersShiftedTimes) {
  // A worked bound: 5*3600 seconds with -300 minutes shifts by -18000 seconds to exactly 0, the
  // epoch. One second fewer goes below zero and gives "Invalid Date".
  const FormatRow rows[] = {
      {"the epoch with +3 h", 0, 180, "01/Jan/1970:03:00:00 +0300"},
      {"the epoch without offset ends in +0000", 0, 0, "01/Jan/1970:00:00:00 +0000"},
      {"-5 h reaching back exactly to the epoch", 5 * 3600, -300, "01/Jan/1970:00:00:00 -0500"},
      {"-5 h within the first five hours is before 1970", 5 * 3600 - 1, -300, "Invalid Date"},
      {"-5 h at the epoch", 0, -300, "Invalid Date"},
      {"29 February of a leap year", 1709210096, 0, "29/Feb/2024:12:34:56 +0000"},
      {"31 December, last second of the year", 1704067199, 0, "31/Dec/2023:23:59:59 +0000"},
      {"the offset moves the date into the next year", 1704060000, 180,
       "01/Jan/2024:01:00:00 +0300"},
      {"2000 is a leap year (divisible by 400)", 951782400, 0, "29/Feb/2000:00:00:00 +0000"},
      {"2100 is not (divisible by 100)", 4107542400 - 86400, 0, "28/Feb/2100:00:00:00 +0000"},
      {"a leap year's 31 December is day 366", 94694399, 0, "31/Dec/1972:23:59:59 +0000"},
      {"half-hour offsets", 0, 330, "01/Jan/1970:05:30:00 +0530"},
      {"negative offsets below one hour", 7200, -90, "01/Jan/1970:00:30:00 -0130"},
  };
  for (const FormatRow& row : rows) {
    SCOPED_TRACE(row.guards);
    EXPECT_EQ(format_log_time(row.unix_seconds, row.offset_minutes), row.expected);
  }
}

TEST(FormatLogTime, AbsurdOffsetsStayDefinedAndFast) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // The most negative offset pushes even time 0 below the epoch.
  EXPECT_EQ(format_log_time(0, min), "Invalid Date");
  // Saturates at the last second of signed 64 bits instead of overflowing.
  EXPECT_EQ(format_log_time(std::numeric_limits<uint64_t>::max(), max),
            "04/Dec/292277026596:15:30:07 +256204778801521530");
}

// The calendar conversion must agree with counting days one by one.
TEST(CivilFromSeconds, AgreesWithADayByDayWalk) {
  // The walk starts at 1970-01-01 and advances one day per step. Each probed instant adds 3661
  // seconds (1 h 1 min 1 s), so the time-of-day fields are checked on every day.
  int64_t year = 1970;
  int month = 1, day = 1;
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 160000 days is about 438 years, which covers the 2100, 2200 and 2300 non-leap years and the
  // 2400 leap year.
  for (int64_t days = 0; days < 160000; ++days) {  // past the year 2400
    const CivilTime t = civil_from_seconds(days * 86400 + 3661);
    ASSERT_EQ(t.year, year) << days;
    ASSERT_EQ(t.month, month) << days;
    ASSERT_EQ(t.day, day) << days;
    ASSERT_EQ(t.hour, 1);
    ASSERT_EQ(t.minute, 1);
    ASSERT_EQ(t.second, 1);
    // The leap rule is written out here, separately from the code under test, so the two must
    // agree.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int length = month == 2 && leap ? 29 : month_days[month - 1];
    if (++day > length) {
      day = 1;
      if (++month > 12) month = 1, ++year;
    }
  }
}

struct DateRow {
  const char* guards;
  const char* log_time;
  const char* expected;
};

TEST(LogDate, ReadsTheDateOfALogTime) {
  // Missing parts default field by field. For "09/Nov:00", the day is 09 and the month is 11,
  // while the absent year falls back to 1970.
  const DateRow rows[] = {
      {"an ordinary time", "05/Mar/2026:14:07:09 +0300", "2026-03-05"},
      {"December", "31/Dec/1999:23:59:59 +0000", "1999-12-31"},
      {"the invalid time text has no ':'", "Invalid Date", "1970-01-01"},
      {"empty text", "", "1970-01-01"},
      {"an unknown month name gives 01", "07/Foo/2020:00:00:00 +0000", "2020-01-07"},
      {"month names are case-sensitive", "07/mar/2020:00:00:00 +0000", "2020-01-07"},
      {"missing month and year", "09:00", "1970-01-09"},
      {"missing year", "09/Nov:00", "1970-11-09"},
  };
  for (const DateRow& row : rows) {
    SCOPED_TRACE(row.guards);
    EXPECT_EQ(log_date(row.log_time), row.expected);
  }
}

TEST(LogTimeCache, FollowsTheClockAndTheOffset) {
  // The clock and the offset are atomics read through lambdas, so the test can change them between
  // calls.
  std::atomic<uint64_t> now{1709210096};
  std::atomic<int64_t> offset{0};
  std::atomic<int> clock_reads{0};
  LogTimeCache cache(
      [&] {
        ++clock_reads;
        return now.load();
      },
      [&] { return offset.load(); });
  EXPECT_EQ(cache.now(), "29/Feb/2024:12:34:56 +0000");
  EXPECT_EQ(cache.now(), "29/Feb/2024:12:34:56 +0000");
  now = 1709210097;
  EXPECT_EQ(cache.now(), "29/Feb/2024:12:34:57 +0000");
  // An offset set later (start-up sets it after the logger starts) takes
  // effect within the same second.
  offset = 60;
  // 60 minutes moves 12:34:57 to 13:34:57 and renders as +0100.
  EXPECT_EQ(cache.now(), "29/Feb/2024:13:34:57 +0100");
  // Four now() calls and four clock reads: the clock is consulted on every call, and only the
  // rendering can be reused.
  EXPECT_EQ(clock_reads.load(), 4);
}

TEST(NowLogTime, RendersTheWallClockWithoutOffsetWhileUnset) {
  const uint64_t before = wall_clock_unix_seconds();
  const std::string text = now_log_time();
  const uint64_t after = wall_clock_unix_seconds();
  // The second may tick between the reads, so either neighbouring rendering is accepted.
  EXPECT_TRUE(text == format_log_time(before, 0) || text == format_log_time(after, 0)) << text;
}

}  // namespace
}  // namespace larkspire
