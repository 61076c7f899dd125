// The time text of memories in prompts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "memory/core_v3.h"

namespace larkspire {
namespace {

struct TimeCase {
  uint64_t unix_seconds;
  int64_t offset_minutes;
  const char* expected;
};

class RecordTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(RecordTime, IsFormatted) {
  EXPECT_EQ(format_record_time(GetParam().unix_seconds, GetParam().offset_minutes),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordTime,
                         ::testing::Values(
                             // The epoch itself.
                             TimeCase{0, 0, "1970-01-01 00:00:00"},
                             // The first second of a leap day in a year divisible by 400.
                             TimeCase{951782400, 0, "2000-02-29 00:00:00"},
                             // 2100 is divisible by 100 and not by 400: no 29 February.
                             TimeCase{4107542400, 0, "2100-03-01 00:00:00"},
                             // The last second of a year; every field two digits.
                             TimeCase{1704067199, 0, "2023-12-31 23:59:59"},
                             // The offset moves the time, across midnight and the year.
                             TimeCase{1704067199, 90, "2024-01-01 01:29:59"},
                             TimeCase{0, 60, "1970-01-01 01:00:00"},
                             // Moved before 1970.
                             TimeCase{59, -1, "N/A"}, TimeCase{0, -1, "N/A"},
                             // Exactly at the epoch after moving back is still a time.
                             TimeCase{60, -1, "1970-01-01 00:00:00"},
                             // The largest stored time still gives a date, and at once.
                             TimeCase{UINT64_MAX, 0, "584554051223-11-09 07:00:15"}));

// The plain reading of the rule: walk the years from 1970, then the months.
std::string walk_calendar(uint64_t t) {
  uint64_t days = t / 86400;
  const uint64_t second = t % 86400;
  const auto leap = [](int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  int64_t year = 1970;
  while (days >= (leap(year) ? 366u : 365u)) {
    days -= leap(year) ? 366 : 365;
    ++year;
  }
  const int month_days[] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (days >= static_cast<uint64_t>(month_days[month])) days -= month_days[month++];
  char text[64];
  std::snprintf(text, sizeof text, "%lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(year),
                month + 1, static_cast<int>(days + 1), static_cast<int>(second / 3600),
                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  return text;
}

TEST(RecordTime, AgreesWithWalkingTheCalendar) {
  std::mt19937_64 random(20240229);
  // Up to the year 3000, where walking is still quick.
  std::uniform_int_distribution<uint64_t> any_time(0, 32503680000ull);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t t = any_time(random);
    ASSERT_EQ(format_record_time(t, 0), walk_calendar(t)) << t;
  }
}

}  // namespace
}  // namespace larkspire
