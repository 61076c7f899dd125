// Waiting on many sockets at once (epoll): the one place that makes these
// system calls.
//
// A Poller reports each watched socket once it has something to read, its
// peer closed or it failed; the caller then forgets it (or watches it
// again). wake() makes a wait in another thread return early, for callers
// that hand the waiting thread new work.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "utils/net.h"
#include "utils/result.h"

namespace larkspire {

class Poller {
 public:
  static Result<Poller> create();

  Poller() = default;
  Poller(Poller&&) = default;
  Poller& operator=(Poller&&) = default;

  // Starts watching `socket` for input; `token` identifies it in wait().
  // REQUIRES: token != WAKE_TOKEN, socket not watched already
  Status watch(const Socket& socket, uint64_t token);
  // Stops watching `socket`.
  void forget(const Socket& socket);

  // Waits until a watched socket is ready, wake() is called or `timeout`
  // passes (a negative timeout waits without limit), and appends the tokens
  // of the ready sockets to `ready`. A socket stays ready, and is reported
  // again, until it is forgotten or read.
  void wait(std::chrono::milliseconds timeout, std::vector<uint64_t>* ready);
  // Makes the current or next wait() return. Safe from any thread.
  void wake() const;

  static constexpr uint64_t WAKE_TOKEN = UINT64_MAX;

 private:
  Poller(Socket epoll, Socket wake_event)
      : epoll_(std::move(epoll)), wake_event_(std::move(wake_event)) {}

  // Both are plain descriptors that Socket closes on destruction.
  Socket epoll_;
  Socket wake_event_;
};

}  // namespace larkspire
