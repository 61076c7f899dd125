#include "utils/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace larkspire {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  if (!start->name.empty()) {
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  }
  start->body();
  return nullptr;
}

}  // namespace

Status spawn_detached(const std::string& name, std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, thread_main, start.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return Status::error(std::string("Failed to spawn thread: ") + std::strerror(rc));
  start.release();  // now owned by the thread
  return Status::ok();
}

}  // namespace larkspire
