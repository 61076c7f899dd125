#include "memory/store_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace larkspire {
namespace {

// Linux thread names hold 15 bytes and a terminating NUL.
constexpr size_t MAX_THREAD_NAME = 15;

}  // namespace

std::optional<std::thread> spawn_thread(const char* name, std::function<void()> body) {
  std::string thread_name = name == nullptr ? std::string() : std::string(name);
  if (thread_name.size() > MAX_THREAD_NAME) thread_name.resize(MAX_THREAD_NAME);
  std::thread thread;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    // The only way the standard library reports that no thread could be made.
    return std::nullopt;
  }
  // Named from here rather than from inside, so that the name is in place
  // when this returns. Naming is cosmetic; a failure is ignored.
  if (!thread_name.empty()) (void)pthread_setname_np(thread.native_handle(), thread_name.c_str());
  return thread;
}

void exit_with_message(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  // Other threads may still be running; skip static destructors under them.
  std::_Exit(1);
}

}  // namespace larkspire
