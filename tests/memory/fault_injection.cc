/*
 * Interposes pwrite, pwrite64, pread, pread64, fdatasync and ftruncate over the C library's
 * versions. Each one finds the real function through dlsym(RTLD_NEXT) and calls it unless an armed
 * fault applies to the file. The arming functions store faults in one process-wide Faults object
 * under its mutex, and the interposed calls read and consume them under that same mutex. A file
 * matches when the path that /proc/self/fd gives for its descriptor ends with the armed suffix. A
 * write fault fires once and is then removed; read, sync, truncate and sync-delay faults stay
 * armed until clear_faults.
 */
#include "fault_injection.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace larkspire::testing {
namespace {

// The one pending write fault. The write proceeds untouched while writes_to_skip is above zero,
// and after that the next matching write keeps only bytes_written of its data.
struct WriteFault {
  std::string suffix;
  size_t writes_to_skip = 0;
  size_t bytes_written = 0;
  std::function<void()> on_torn;  // empty: fail instead of hanging
};

// Holds the state shared by the arming functions and the interposed calls. Each fault kind holds
// one slot, so arming a kind again replaces its previous suffix.
struct Faults {
  std::mutex mutex;  // guards every fault below
  std::optional<std::string> sync_fault;
  std::optional<std::string> truncate_fault;
  std::optional<std::string> read_fault;
  std::optional<WriteFault> write_fault;
  std::optional<std::pair<std::string, std::chrono::milliseconds>> sync_delay;
};

// Never destroyed: threads that outlive a test (a store writer, the
// auto-scheduler) may still write and flush while the process exits, after
// the destructors of namespace-scope objects have run.
Faults& faults() {
  static Faults* const all = new Faults();
  return *all;
}

// Turns the descriptor into the path it refers to through the /proc/self/fd link. readlink does
// not NUL-terminate its result, so the string is built from the returned length. A descriptor
// whose link cannot be read never matches.
bool path_ends_with(int fd, const std::string& suffix) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target);
  if (n <= 0) return false;
  const std::string path(target, static_cast<size_t>(n));
  return path.size() >= suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// RTLD_NEXT skips this object and finds the next definition of the symbol, normally the C
// library's, so the overrides can still reach the real call.
template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

// A matching write that still has writes to skip uses up one skip and proceeds. The write that
// fires takes the fault out of the shared slot while the lock is held, so exactly one write fires
// it. The lock is released before the real write and before on_torn, so neither of them runs while
// the mutex is held.
ssize_t faulty_pwrite(PwriteFn real, int fd, const void* data, size_t n, off_t offset) {
  std::unique_lock<std::mutex> lock(faults().mutex);
  if (!faults().write_fault || !path_ends_with(fd, faults().write_fault->suffix)) {
    lock.unlock();
    return real(fd, data, n, offset);
  }
  if (faults().write_fault->writes_to_skip > 0) {
    --faults().write_fault->writes_to_skip;
    lock.unlock();
    return real(fd, data, n, offset);
  }
  WriteFault fault = std::move(*faults().write_fault);
  faults().write_fault.reset();
  lock.unlock();
  // Never writes more than the caller asked for. For example, bytes_written 10 with n 4 writes all
  // 4 bytes and then still fails.
  const size_t prefix = fault.bytes_written < n ? fault.bytes_written : n;
  // A short or failed prefix write returns -1 and keeps the errno that the real write set.
  if (prefix > 0 && real(fd, data, prefix, offset) != static_cast<ssize_t>(prefix)) return -1;
  if (fault.on_torn) {
    fault.on_torn();
    // pause only returns after a handled signal, so the loop parks this thread for the rest of the
    // process's life.
    for (;;) pause();
  }
  errno = ENOSPC;
  return -1;
}

}  // namespace

void fail_sync(const std::string& suffix) {
  std::lock_guard<std::mutex> lock(faults().mutex);
  faults().sync_fault = suffix;
}

void delay_sync(const std::string& suffix, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(faults().mutex);
  faults().sync_delay.emplace(suffix, delay);
}

// fail_write and tear_write share the single write slot, so arming either one replaces any write
// fault that is still pending.
void fail_write(const std::string& suffix, size_t writes_to_skip, size_t bytes_written) {
  std::lock_guard<std::mutex> lock(faults().mutex);
  faults().write_fault = WriteFault{suffix, writes_to_skip, bytes_written, {}};
}

void tear_write(const std::string& suffix, size_t writes_to_skip, size_t bytes_written,
                std::function<void()> on_torn) {
  std::lock_guard<std::mutex> lock(faults().mutex);
  faults().write_fault = WriteFault{suffix, writes_to_skip, bytes_written, std::move(on_torn)};
}

void fail_truncate(const std::string& suffix) {
  std::lock_guard<std::mutex> lock(faults().mutex);
  faults().truncate_fault = suffix;
}

void fail_read(const std::string& suffix) {
  std::lock_guard<std::mutex> lock(faults().mutex);
  faults().read_fault = suffix;
}

// Only disarms faults. A thread already parked by tear_write stays parked.
void clear_faults() {
  std::lock_guard<std::mutex> lock(faults().mutex);
  faults().read_fault.reset();
  faults().sync_fault.reset();
  faults().truncate_fault.reset();
  faults().write_fault.reset();
  faults().sync_delay.reset();
}

}  // namespace larkspire::testing

using larkspire::testing::faults;

extern "C" ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  // The function-local static resolves the real symbol once, on the first call, and later calls
  // reuse it.
  static const auto real = larkspire::testing::next_symbol<larkspire::testing::PwriteFn>("pwrite");
  return larkspire::testing::faulty_pwrite(real, fd, data, n, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t n, off_t offset) {
  static const auto real =
      larkspire::testing::next_symbol<larkspire::testing::PwriteFn>("pwrite64");
  return larkspire::testing::faulty_pwrite(real, fd, data, n, offset);
}

// The EIO fault is checked before the delay, so a failing sync returns at once. The delay is
// copied out under the lock and slept outside it, so other intercepted calls are not held up while
// this one waits.
extern "C" int fdatasync(int fd) {
  static const auto real = larkspire::testing::next_symbol<int (*)(int)>("fdatasync");
  {
    std::lock_guard<std::mutex> lock(faults().mutex);
    if (larkspire::testing::faults().sync_fault &&
        larkspire::testing::path_ends_with(fd, *larkspire::testing::faults().sync_fault)) {
      errno = EIO;
      return -1;
    }
  }
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(faults().mutex);
    if (larkspire::testing::faults().sync_delay &&
        larkspire::testing::path_ends_with(fd, larkspire::testing::faults().sync_delay->first)) {
      delay = larkspire::testing::faults().sync_delay->second;
    }
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return real(fd);
}

extern "C" int ftruncate(int fd, off_t length) {
  static const auto real = larkspire::testing::next_symbol<int (*)(int, off_t)>("ftruncate");
  {
    std::lock_guard<std::mutex> lock(faults().mutex);
    if (larkspire::testing::faults().truncate_fault &&
        larkspire::testing::path_ends_with(fd, *larkspire::testing::faults().truncate_fault)) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd, length);
}

extern "C" ssize_t pread(int fd, void* data, size_t n, off_t offset) {
  using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
  static const auto real = larkspire::testing::next_symbol<PreadFn>("pread");
  {
    std::lock_guard<std::mutex> lock(faults().mutex);
    if (larkspire::testing::faults().read_fault &&
        larkspire::testing::path_ends_with(fd, *larkspire::testing::faults().read_fault)) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd, data, n, offset);
}

// Forwards to the pread above, so an armed read fault also applies to pread64.
extern "C" ssize_t pread64(int fd, void* data, size_t n, off_t offset) {
  return pread(fd, data, n, offset);
}
