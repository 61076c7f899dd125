/*
 * Defines the process-wide atomics declared in the header, plus a local-time offset that only the
 * first setter may write, tracked by a separate claim flag.
 */
#include "utils/process_state.h"

namespace larkspire {

std::atomic<uint64_t> STARTUP_ERRORS{0};
std::atomic<bool> STARTUP_COMPLETE{false};
std::atomic<bool> SHUTDOWN{false};
std::atomic<bool> ARCHIVE_AFTER_PROCESSING{false};
std::atomic<uint64_t> MAX_INPUT_FILE_SIZE{0};

namespace {
std::atomic<bool> time_offset_claimed{false};
std::atomic<int64_t> time_offset_value{0};
}  // namespace

void report_startup_error() {
  if (!STARTUP_COMPLETE.load()) STARTUP_ERRORS.fetch_add(1);
}

bool set_time_offset_minutes(int64_t minutes) {
  // Of two racing setters, exactly one sees false here; the winner stores after claiming, so a
  // reader may still see 0 briefly.
  if (time_offset_claimed.exchange(true)) return false;
  time_offset_value.store(minutes);
  return true;
}

int64_t time_offset_minutes() {
  return time_offset_value.load();
}

}  // namespace larkspire
