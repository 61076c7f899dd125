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
// close() by the stop sequence, run() by the watcher's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/channel.h"
#include "utils/net.h"
#include "utils/poller.h"
#include "utils/result.h"
#include "web/connection.h"
#include "web/router.h"

namespace larkspire {

class IdleWatcher {
 public:
  // `ready` is the sending end of the queue the workers take connections
  // from. `context` must outlive the watcher.
  static Result<std::unique_ptr<IdleWatcher>> create(const ConnectionContext& context,
                                                     Sender<std::unique_ptr<Connection>> ready);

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

  IdleWatcher(const ConnectionContext& context, Sender<std::unique_ptr<Connection>> ready,
              Poller poller);

  // Each REQUIRES: called on the watcher's thread.
  void take_arrivals();
  void watch(std::unique_ptr<Connection> connection);
  void hand_over(uint64_t token);
  void expire(uint64_t token);
  void queue_for_workers(std::unique_ptr<Connection> connection);
  std::chrono::milliseconds time_to_next_expiry() const;

  const ConnectionContext& context_;
  const Sender<std::unique_ptr<Connection>> ready_;
  Poller poller_;

  std::mutex mu_;  // guards new_sockets_, parked_, closed_, arrivals_
  std::vector<Socket> new_sockets_;
  std::vector<std::unique_ptr<Connection>> parked_;
  bool closed_ = false;
  size_t arrivals_ = 0;  // new_sockets_.size() + parked_.size()

  // Owned by the watcher's thread.
  struct Waiting {
    std::unique_ptr<Connection> connection;
    Clock::time_point expiry;  // Clock::time_point::max(): no idle time-out
  };
  uint64_t next_token_ = 0;
  std::unordered_map<uint64_t, Waiting> waiting_;
  std::set<std::pair<Clock::time_point, uint64_t>> expiries_;  // (expiry, token)
  std::atomic<size_t> waiting_count_{0};
};

}  // namespace larkspire
