// The queue of connections ready for the HTTP workers, and the short wait
// by which a worker may keep a kept-alive connection for its next request.
//
// After an answer on a kept-alive connection, the next request usually
// follows within a round trip. A worker that hands the connection to the
// idle watcher at once makes that request pass through two more threads
// (the watcher's wake, the queue, another worker's wake) before a byte of
// it is read. So a worker may linger: wait on the connection alone for a
// short while, and serve the next request itself when it comes. Lingering
// must never hold up anyone else, so it gives way: a connection queued here
// while no worker is free to take it calls one lingering worker away (it
// hands its own connection to the watcher and takes from the queue), and no
// worker starts to linger while connections wait here without a free
// worker. A silent client therefore costs a worker at most the linger time,
// and only while no other client needs it.
//
// Threads: push() and close() from the idle watcher and the stop sequence;
// take(), try_take() and linger() from the workers; all may run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "utils/channel.h"
#include "utils/poller.h"
#include "utils/result.h"
#include "web/connection.h"

namespace larkspire {

class WorkerQueue {
 public:
  static Result<std::unique_ptr<WorkerQueue>> create();

  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  // Queues a connection for the workers. False once closed: the connection
  // is then dropped (its sockets close; its admission is the caller's).
  bool push(std::unique_ptr<Connection> connection);
  // Workers drain what is queued, then see kClosed.
  void close();

  // A free worker waits up to `wait` for a connection (kItem into `out`),
  // counted as free meanwhile.
  RecvStatus take(std::chrono::milliseconds wait, std::unique_ptr<Connection>* out);
  // Never waits.
  RecvStatus try_take(std::unique_ptr<Connection>* out);

  // Waits up to `limit` for input on a kept-alive connection whose answer
  // has been sent. True when input (or the peer's close) is there to be
  // served; false when the time passed or another connection needs this
  // worker (then hand it to the watcher).
  bool linger(const Connection& connection, std::chrono::nanoseconds limit);

  // Workers waiting in take() now.
  int free_workers() const { return free_workers_.load(); }

 private:
  WorkerQueue(Sender<std::unique_ptr<Connection>> sender,
              Receiver<std::unique_ptr<Connection>> receiver, Doorbell bell);

  const Sender<std::unique_ptr<Connection>> sender_;
  const Receiver<std::unique_ptr<Connection>> receiver_;
  const Doorbell bell_;  // one ring per queued connection that found no free worker
  // Sequentially consistent: push() counts its connection before it looks
  // for lingering workers, linger() counts itself before it looks at the
  // queue, so one of the two always sees the other.
  std::atomic<int> queued_{0};  // connections pushed and not yet taken
  std::atomic<int> free_workers_{0};
  std::atomic<int> lingering_{0};
};

}  // namespace larkspire
