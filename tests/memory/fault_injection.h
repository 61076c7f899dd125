// Failing system calls on demand, for tests of the stores' error paths and
// of crashes. Linking fault_injection.cc into an executable replaces pwrite,
// fdatasync and ftruncate for the whole program with versions that pass
// through to the C library unless a fault is armed for the file being
// written (matched by the end of its path).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace larkspire::testing {

// fdatasync of files whose path ends with `suffix` fails with EIO until
// clear_faults().
void fail_sync(const std::string& suffix);

// fdatasync of files whose path ends with `suffix` waits `delay` before it
// syncs, until clear_faults(): a store that is slow to reach stable storage.
void delay_sync(const std::string& suffix, std::chrono::milliseconds delay);

// After `writes_to_skip` more writes to files whose path ends with `suffix`
// have passed, the next one writes only its first `bytes_written` bytes and
// then fails with ENOSPC. One-shot.
void fail_write(const std::string& suffix, size_t writes_to_skip, size_t bytes_written);

// Like fail_write, but instead of failing, the writing thread calls
// `on_torn` and then blocks forever: the file holds a torn write for as long
// as the process lives, which is until the test kills it.
void tear_write(const std::string& suffix, size_t writes_to_skip, size_t bytes_written,
                std::function<void()> on_torn);

// ftruncate of files whose path ends with `suffix` fails with EIO until
// clear_faults().
void fail_truncate(const std::string& suffix);

// pread of files whose path ends with `suffix` fails with EIO until
// clear_faults().
void fail_read(const std::string& suffix);

void clear_faults();

}  // namespace larkspire::testing
