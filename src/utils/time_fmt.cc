#include "utils/time_fmt.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "utils/process_state.h"

namespace larkspire {
namespace {

constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int64_t SECONDS_PER_DAY = 86400;

// The offset is configured in hours and may be any 64-bit value; shifting
// saturates instead of overflowing, so an absurd offset yields an absurd but
// well-defined time rather than undefined behaviour.
int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

uint64_t wall_clock_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

uint64_t wall_clock_unix_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<uint64_t>(millis);
}

// Days to a date by 400-year eras (146097 days each) with years starting on
// 1 March, so that the leap day is the last day of the shifted year. Gives
// the same dates as counting years from 1970 one by one with the Gregorian
// leap rule (divisible by 4 and not by 100, or by 400), in constant time.
CivilTime civil_from_days(int64_t days) {
  CivilTime t;
  const int64_t z = days + 719468;  // days since 0000-03-01
  const int64_t era = z / 146097;   // z >= 0 here
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
  t.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  t.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  t.year = year_of_era + era * 400 + (t.month <= 2 ? 1 : 0);
  return t;
}

CivilTime civil_from_seconds(int64_t seconds) {
  CivilTime t = civil_from_days(seconds / SECONDS_PER_DAY);
  const int64_t second_of_day = seconds % SECONDS_PER_DAY;
  t.hour = static_cast<int>(second_of_day / 3600);
  t.minute = static_cast<int>(second_of_day % 3600 / 60);
  t.second = static_cast<int>(second_of_day % 60);
  return t;
}

std::string format_log_time(uint64_t unix_seconds, int64_t offset_minutes) {
  const int64_t offset = saturating_mul(offset_minutes, 60);
  const int64_t now = unix_seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(unix_seconds);
  const int64_t local = saturating_add(now, offset);
  if (local < 0) return std::string(INVALID_LOG_TIME);

  const CivilTime t = civil_from_seconds(local);
  // Magnitude as unsigned: the minimum int64 has no positive counterpart.
  const uint64_t magnitude =
      offset >= 0 ? static_cast<uint64_t>(offset) : 0 - static_cast<uint64_t>(offset);
  char text[96];
  const int n = std::snprintf(
      text, sizeof text, "%02d/%.3s/%lld:%02d:%02d:%02d %c%02llu%02llu", t.day,
      MONTH_NAMES[t.month - 1].data(), static_cast<long long>(t.year), t.hour, t.minute, t.second,
      offset >= 0 ? '+' : '-', static_cast<unsigned long long>(magnitude / 3600),
      static_cast<unsigned long long>(magnitude % 3600 / 60));
  return std::string(text, static_cast<size_t>(n));
}

std::string log_date(std::string_view log_time) {
  const std::vector<std::string_view> fields = split(log_time, ':');
  if (fields.size() < 2) return std::string(FALLBACK_LOG_DATE);
  const std::vector<std::string_view> date = split(fields[0], '/');
  const std::string_view day = date.size() > 0 ? date[0] : "01";
  const std::string_view month_name = date.size() > 1 ? date[1] : "Jan";
  const std::string_view year = date.size() > 2 ? date[2] : "1970";

  int month = 1;
  for (size_t i = 0; i < MONTH_NAMES.size(); ++i) {
    if (MONTH_NAMES[i] == month_name) month = static_cast<int>(i) + 1;
  }
  char month_text[3] = {static_cast<char>('0' + month / 10), static_cast<char>('0' + month % 10),
                        '\0'};
  std::string out;
  out.reserve(year.size() + day.size() + 4);
  out.append(year).append("-").append(month_text).append("-").append(day);
  return out;
}

LogTimeCache::LogTimeCache(Clock clock, OffsetSource offset_minutes)
    : clock_(std::move(clock)), offset_minutes_(std::move(offset_minutes)) {}

std::string LogTimeCache::now() {
  const uint64_t second = clock_();
  // The offset is part of the key: start-up sets it after the logger has
  // already asked for the time once.
  const int64_t offset = offset_minutes_();
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (!cached_text_.empty() && cached_second_ == second && cached_offset_ == offset) {
      return cached_text_;
    }
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (cached_text_.empty() || cached_second_ != second || cached_offset_ != offset) {
    cached_text_ = format_log_time(second, offset);
    cached_second_ = second;
    cached_offset_ = offset;
  }
  return cached_text_;
}

std::string now_log_time() {
  static LogTimeCache cache(wall_clock_unix_seconds, time_offset_minutes);
  return cache.now();
}

}  // namespace larkspire
