// Process-wide flags and counters that start-up owns and every subsystem may
// read. All atomics use sequentially consistent ordering.
#pragma once

#include <atomic>
#include <cstdint>

namespace larkspire {

// Errors counted while start-up is open; a non-zero count after the banner
// fails the start.
extern std::atomic<uint64_t> STARTUP_ERRORS;
// Set once start-up has printed its banner; later errors are not counted.
extern std::atomic<bool> STARTUP_COMPLETE;
// The process is stopping: workers, connection loops and acknowledgement
// threads finish what they hold and end.
extern std::atomic<bool> SHUTDOWN;
// Copies of settings that background threads read without the settings lock.
extern std::atomic<bool> ARCHIVE_AFTER_PROCESSING;
extern std::atomic<uint64_t> MAX_INPUT_FILE_SIZE;

// Counts one start-up failure while start-up is open; afterwards a no-op.
// Called wherever an error would otherwise only be dropped.
void report_startup_error();

// The local-time offset for log times. Set once by start-up; 0 until then.
// Returns false (and changes nothing) when it was already set.
bool set_time_offset_minutes(int64_t minutes);
int64_t time_offset_minutes();

}  // namespace larkspire
