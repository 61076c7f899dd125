// Waiting for sockets to have input (epoll, poll): the one place that
// makes these system calls.
//
// A Poller reports each watched socket once it has something to read, its
// peer closed or it failed; the caller then forgets it (or watches it
// again). wake() makes a wait in another thread return early, for callers
// that hand the waiting thread new work. wait_for_input() waits on one
// socket and, beside it, a Doorbell that other threads ring to call the
// waiter away.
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

// What ended a wait_for_input().
enum class InputWait {
  kInput,    // the socket has input, or its peer closed or failed
  kRung,     // the doorbell has a ring to take (not taken yet)
  kTimeout,  // neither within the time given
};

// A count that threads can wait on beside a socket (wait_for_input): ring()
// adds one, take() removes one if there is one, never waiting. Each ring is
// taken by one thread only. Safe from any thread.
class Doorbell {
 public:
  static Result<Doorbell> create();

  Doorbell() = default;
  Doorbell(Doorbell&&) = default;
  Doorbell& operator=(Doorbell&&) = default;

  void ring() const;
  bool take() const;

 private:
  friend InputWait wait_for_input(const Socket& socket, const Doorbell* bell,
                                  std::chrono::nanoseconds timeout);
  explicit Doorbell(Socket event) : event_(std::move(event)) {}

  Socket event_;  // a plain descriptor that Socket closes on destruction
};

// Waits until `socket` has something to read (or its peer closed or failed),
// `bell` (if not null) has a ring, or `timeout` passes. Input wins when both
// are there.
InputWait wait_for_input(const Socket& socket, const Doorbell* bell,
                         std::chrono::nanoseconds timeout);

}  // namespace larkspire
