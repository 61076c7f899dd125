// Connections between requests, and where the workers find the next one
// to serve.
//
// A worker that blocks on a read is lost to every other client for as long
// as the read waits, so a connection with nothing to read (a new one, or
// one kept alive between requests) waits here instead, watched by one
// poller that the free workers wait on together. Each connection that has
// something to read, or whose peer closed or failed, goes to exactly one
// of them, without passing through another thread: under load a worker
// finds the next ready connection without sleeping. The watcher's own
// thread sets up newly admitted sockets and ends connections that stay
// silent for idle_timeout from the start of their wait: the 500 page, the
// log line (request "-", status 500) and the close, as a worker's read
// ending on the socket's receive time-out would have it. A waiting
// connection stays counted in ACTIVE_CONNECTIONS.
//
// Threads: admit() is called by the acceptor, take(), try_take() and park()
// by the workers, close() by the stop sequence, run() by the watcher's own
// thread; all of them may run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/channel.h"
#include "utils/net.h"
#include "utils/poller.h"
#include "utils/result.h"
#include "web/connection.h"
#include "web/router.h"
#include "web/waiting_set.h"

namespace larkspire {

class IdleWatcher {
 public:
  // `context` must outlive the watcher.
  static Result<std::unique_ptr<IdleWatcher>> create(const ConnectionContext& context);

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

  // A worker's next connection (kItem into `out`): one that has input or
  // whose peer closed or failed, or one to answer without reading (a rate
  // refusal). Waits up to `wait`; kClosed once closed with none of the
  // latter left. The head deadline of a connection stands still while it
  // waits for a free worker (Connection::queued): for one whose input came
  // while every worker was busy, from when the last of them became busy.
  RecvStatus take(std::chrono::milliseconds wait, std::unique_ptr<Connection>* out);
  // Never waits.
  RecvStatus try_take(std::unique_ptr<Connection>* out);

  // The watcher thread's body. Returns once close() was called, after
  // ending every waiting connection without an answer, as a worker ends
  // its connection when the process stops.
  void run();
  void close();

  // Connections waiting now (admitted ones not yet set up included).
  size_t waiting();
  // Workers in take() now.
  int free_workers() const { return free_workers_.load(); }

 private:
  using Clock = Connection::Clock;

  IdleWatcher(const ConnectionContext& context, Poller poller);

  // take() once counted as a free worker; `reported` when the connection
  // came from the poller rather than from to_serve_.
  RecvStatus wait_as_free_worker(Clock::time_point deadline, std::unique_ptr<Connection>* out,
                                 bool* reported);
  // A connection queued for the workers, if any. Never waits.
  std::unique_ptr<Connection> take_queued();
  // Sets up the sockets admit() left and watches them. REQUIRES: the
  // watcher's thread, mu_ not held
  void open_new_connections();
  // Parks a connection for its next request; one the poller refuses is
  // queued for the workers, one parked while closing is ended with
  // `on_close`.
  void watch(std::unique_ptr<Connection> connection, Connection::Linger on_close);
  // The idle time-out's answer: the 500 page, the log line, the close.
  void expire(std::unique_ptr<Connection> connection);
  // For the workers to answer without waiting for input.
  void queue_for_workers(std::unique_ptr<Connection> connection);

  const ConnectionContext& context_;
  Poller poller_;  // its calls are safe from any thread
  // Workers park connections here and take them straight from it: a
  // kept-alive request never wakes the watcher's thread.
  WaitingSet waiting_{poller_};

  std::atomic<bool> closed_{false};
  std::atomic<int> free_workers_{0};  // threads in take()
  // Steady-clock ticks when free_workers_ last fell to 0.
  std::atomic<Clock::rep> all_busy_since_{0};
  // When the watcher's current wait ends, in steady-clock ticks.
  std::atomic<Clock::rep> planned_wake_{0};
  std::atomic<size_t> queued_{0};  // to_serve_.size(), read without the lock

  std::mutex mu_;  // guards everything below
  std::condition_variable watcher_wake_;  // new sockets, an earlier expiry, close()
  std::deque<std::unique_ptr<Connection>> to_serve_;  // queue_for_workers()
  std::vector<Socket> new_sockets_;
  size_t opening_ = 0;  // taken from new_sockets_, not yet watched
};

}  // namespace larkspire
