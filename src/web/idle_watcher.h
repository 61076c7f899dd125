// Connections waiting for their next request, kept off the workers.
//
// A worker that blocks on a read is lost to every other client for as long
// as the read waits, so a connection with nothing to read (a new one, or
// one kept alive between requests) waits here instead: one thread watches
// all of them and queues each for the workers once it has something to
// read, or its peer closed or failed. One that stays silent for
// idle_timeout from the start of its wait is answered with the 500 page,
// logged (request "-", status 500) and closed, as a worker's read ending on
// the socket's receive time-out would have it. A waiting connection stays
// counted in ACTIVE_CONNECTIONS.
//
// Threads: admit() is called by the acceptor, park() by the workers,
// close() by the stop sequence, run() by the watcher's own thread; all of
// them may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/net.h"
#include "utils/poller.h"
#include "utils/result.h"
#include "web/connection.h"
#include "web/router.h"
#include "web/worker_queue.h"

namespace larkspire {

class IdleWatcher {
 public:
  // `ready` is the queue the workers take connections from. `context` and
  // `ready` must outlive the watcher.
  static Result<std::unique_ptr<IdleWatcher>> create(const ConnectionContext& context,
                                                     WorkerQueue& ready);

  IdleWatcher(const IdleWatcher&) = delete;
  IdleWatcher& operator=(const IdleWatcher&) = delete;

  // A newly admitted socket. It is set up (Connection::open) and its first
  // request's wait begun on the watcher's thread; a rate refusal goes
  // straight to the workers, which answer it. False once closed: the caller
  // then still holds the admission and the socket.
  bool admit(Socket& socket);
  // A connection whose next request's wait has begun, with none of it
  // received. Once closed, the connection is ended here instead.
  void park(std::unique_ptr<Connection> connection);

  // The watcher thread's body. Returns once close() was called, after
  // ending every waiting connection without an answer, as a worker ends
  // its connection when the process stops.
  void run();
  void close();

  // Connections waiting now (admitted ones not yet set up included).
  size_t waiting();

 private:
  using Clock = Connection::Clock;

  struct Waiting {
    std::unique_ptr<Connection> connection;
    Clock::time_point expiry;  // Clock::time_point::max(): no idle time-out
  };

  IdleWatcher(const ConnectionContext& context, WorkerQueue& ready, Poller poller);

  // Sets up the sockets admit() left and watches them. REQUIRES: the
  // watcher's thread, mu_ not held
  void open_new_connections();
  // Starts watching; false when the poller refused it (then still held by
  // the caller). REQUIRES: mu_ held
  bool watch_locked(std::unique_ptr<Connection>& connection);
  // Takes `token` out of the watched set. REQUIRES: mu_ held
  std::unique_ptr<Connection> take_locked(uint64_t token);
  // The wait until the earliest expiry, at most LONGEST_WAIT. REQUIRES: mu_ held
  std::chrono::milliseconds time_to_next_expiry_locked(Clock::time_point now) const;
  // The idle time-out's answer: the 500 page, the log line, the close.
  void expire(std::unique_ptr<Connection> connection);
  void queue_for_workers(std::unique_ptr<Connection> connection);

  const ConnectionContext& context_;
  WorkerQueue& ready_;
  Poller poller_;  // its calls are safe from any thread

  // Workers park connections directly into the watched set (no hand-over
  // through the watcher's thread, so a kept-alive request costs the watcher
  // one wake, when it becomes readable). Lock order: mu_, then the queue's
  // own lock inside ready_.
  std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::vector<Socket> new_sockets_;
  size_t opening_ = 0;  // taken from new_sockets_, not yet watched
  uint64_t next_token_ = 0;
  std::unordered_map<uint64_t, Waiting> waiting_;
  std::set<std::pair<Clock::time_point, uint64_t>> expiries_;  // (expiry, token)
  Clock::time_point planned_wake_;  // when the watcher's current wait ends
};

}  // namespace larkspire
