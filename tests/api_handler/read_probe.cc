/*
 * Only one probe is held at a time: set_read_probe replaces it and clear_read_probe drops it, both
 * under the mutex that the replacement pread also takes. That pread looks up the next definition
 * once through dlsym(RTLD_NEXT), names the descriptor's file by reading its /proc/self/fd link,
 * and pread64 goes through the same path.
 */
#include "read_probe.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>

namespace larkspire::testing {
namespace {

struct Probe {
  std::string suffix;
  std::function<void()> call;
};

std::mutex probe_mutex;  // guards probe
std::optional<Probe> probe;

bool path_ends_with(int fd, const std::string& suffix) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target);
  if (n <= 0) return false;
  const std::string path(target, static_cast<size_t>(n));
  return path.size() >= suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void set_read_probe(const std::string& suffix, std::function<void()> call) {
  std::lock_guard<std::mutex> lock(probe_mutex);
  probe = Probe{suffix, std::move(call)};
}

void clear_read_probe() {
  std::lock_guard<std::mutex> lock(probe_mutex);
  probe.reset();
}

}  // namespace larkspire::testing

extern "C" ssize_t pread(int fd, void* data, size_t n, off_t offset) {
  using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
  static const auto real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread"));
  std::function<void()> call;
  {
    std::lock_guard<std::mutex> lock(larkspire::testing::probe_mutex);
    if (larkspire::testing::probe &&
        larkspire::testing::path_ends_with(fd, larkspire::testing::probe->suffix)) {
      call = larkspire::testing::probe->call;
    }
  }
  // The callback was copied out and runs after the lock is released, so it may itself call
  // set_read_probe or clear_read_probe without deadlocking on the mutex.
  if (call) call();
  return real(fd, data, n, offset);
}

extern "C" ssize_t pread64(int fd, void* data, size_t n, off_t offset) {
  return pread(fd, data, n, offset);
}
