// Wall-clock time as the access log writes it: "05/Mar/2026:14:07:09 +0300",
// shifted by the configured offset (TIME_OFFSET_MINUTES, 0 while unset).
//
// now_log_time() renders at most once per wall-clock second for the whole
// process; every other caller in that second copies the cached text.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace larkspire {

// Shown instead of a time when the shifted clock lies before 1970.
inline constexpr std::string_view INVALID_LOG_TIME = "Invalid Date";
// log_date() of a text it cannot read (including INVALID_LOG_TIME).
inline constexpr std::string_view FALLBACK_LOG_DATE = "1970-01-01";

// The system wall clock as whole Unix seconds (0 before 1970).
uint64_t wall_clock_unix_seconds();
// The same in milliseconds (ids of chat answers).
uint64_t wall_clock_unix_millis();

// A proleptic Gregorian date and time of day.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// REQUIRES: seconds >= 0. Seconds since 1970-01-01 00:00:00 to calendar
// fields; constant time for any input (no walk over the years).
CivilTime civil_from_seconds(int64_t seconds);
// REQUIRES: 0 <= days < 2^62. The date `days` days after 1970-01-01, at
// midnight.
CivilTime civil_from_days(int64_t days);

// The log text for a Unix time shifted by `offset_minutes`, or
// INVALID_LOG_TIME when the shifted time is negative. Pure; no cache.
std::string format_log_time(uint64_t unix_seconds, int64_t offset_minutes);

// "YYYY-MM-DD" from a format_log_time text. Missing parts become "01" (day),
// "Jan" (month) and "1970" (year); an unknown month name gives "01".
std::string log_date(std::string_view log_time);

// A per-second cache of format_log_time. The process uses one (behind
// now_log_time); tests make their own with a fixed clock and offset.
// Thread-safe.
class LogTimeCache {
 public:
  using Clock = std::function<uint64_t()>;        // Unix seconds
  using OffsetSource = std::function<int64_t()>;  // minutes

  // Both functions must be callable from any thread.
  LogTimeCache(Clock clock, OffsetSource offset_minutes);

  std::string now();

 private:
  const Clock clock_;
  const OffsetSource offset_minutes_;
  std::shared_mutex mu_;  // guards cached_second_, cached_offset_, cached_text_
  uint64_t cached_second_ = 0;
  int64_t cached_offset_ = 0;
  std::string cached_text_;  // empty until the first computation
};

// The current wall-clock time under TIME_OFFSET_MINUTES, through the
// process-wide cache.
std::string now_log_time();

}  // namespace larkspire
