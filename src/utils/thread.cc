#include "utils/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace larkspire {
namespace {

// Linux thread names hold 15 bytes and a terminating NUL.
constexpr size_t MAX_THREAD_NAME = 15;

}  // namespace

Result<std::thread> spawn_thread(const std::string& name, std::function<void()> body) {
  std::thread thread;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error& error) {
    // The only way the standard library reports that no thread could be
    // made; the code is pthread_create's error number.
    return Error{std::string("Failed to spawn thread: ") + std::strerror(error.code().value())};
  }
  // Named from here rather than from inside, so that the name is in place
  // when this returns. Naming is cosmetic; a failure is ignored.
  if (!name.empty()) {
    (void)pthread_setname_np(thread.native_handle(), name.substr(0, MAX_THREAD_NAME).c_str());
  }
  return thread;
}

Status spawn_detached(const std::string& name, std::function<void()> body) {
  Result<std::thread> thread = spawn_thread(name, std::move(body));
  if (!thread) return thread.status();
  thread->detach();
  return Status::ok();
}

uint32_t current_process_id() {
  return static_cast<uint32_t>(getpid());
}

void exit_with_message(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace larkspire
