// Waiting for sockets to have input (epoll): the one place that
// makes these system calls.
//
// A Poller watches sockets for input on behalf of any number of waiting
// threads: each watched socket is reported once, to one waiter, when it has
// something to read, its peer closed or it failed. It then stays silent
// until it is watched again or forgotten. wake() makes a waiter return
// early, for callers that hand waiting threads new work. Every call is
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "utils/net.h"
#include "utils/result.h"

namespace larkspire {

class Poller {
 public:
  static Result<Poller> create();

  Poller() = default;
  Poller(Poller&&) = default;
  Poller& operator=(Poller&&) = default;

  // Starts watching `socket` for input; `token` identifies it in
  // wait_one(). A socket reported or forgotten may be watched again, with a
  // new token.
  // REQUIRES: token != WAKE_TOKEN
  Status watch(const Socket& socket, uint64_t token);
  // Stops watching `socket`.
  void forget(const Socket& socket);

  // Waits until a watched socket is ready, wake() is called or `timeout`
  // passes (a negative timeout waits without limit). Returns the token of
  // one ready socket, which no other wait reports; nothing after a wake or
  // the time-out. A report may come for a socket whose owner forgot it
  // meanwhile: callers check that the token is still theirs.
  std::optional<uint64_t> wait_one(std::chrono::milliseconds timeout);
  // Makes the current or next wait_one() of at least one thread return.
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
