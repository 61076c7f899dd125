// The process-wide slots through which the rest of the system reaches a
// store's writer: the writer handle (request queue and thread) and the
// acknowledgement slot (the receiving end of the acknowledgement queue), and
// the loop of the acknowledgement processor thread. Each slot is filled once;
// filling it again fails with the slot's fixed message.
//
// Lock order: a writer handle's mutex may be held while taking the matching
// index mutex (inside `submit`), never the other way round. An
// acknowledgement slot's mutex is held only by its processor, and the index
// mutex is taken only after the slot's mutex has been released.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "memory/store_writer.h"
#include "utils/channel.h"
#include "utils/result.h"

namespace larkspire {

template <typename Request>
class WriterHandle {
 public:
  explicit WriterHandle(const char* already_set_message) : already_set_(already_set_message) {}

  // Fills the slot with a started writer's request queue and thread. A writer
  // refused by a filled slot is stopped before this returns.
  Status set(StoreWriterThread<Request> writer) {
    std::unique_lock<std::mutex> lock(mu_);
    if (set_) {
      lock.unlock();
      writer.requests.reset();
      writer.thread.join();
      return Status::error(already_set_);
    }
    set_ = true;
    requests_ = std::move(writer.requests);
    ended_ = std::move(writer.ended);
    thread_ = std::move(writer.thread);
    return Status::ok();
  }

  bool is_set() const {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }

  // Runs `while_held()` and then sends a copy of `request` to the writer,
  // both under the handle's mutex; the acknowledgement is not awaited.
  // Returns false, running and sending nothing, when no writer accepts
  // requests (the caller counts that with report_startup_error).
  //
  // `while_held` runs first so that what it indexes is in place before the
  // writer can store the request and its acknowledgement be applied; an
  // acknowledgement for an id not yet indexed would be dropped.
  template <typename WhileHeld>
  bool submit(const Request& request, WhileHeld&& while_held) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!requests_) return false;
    while_held();
    (void)requests_.send(request);  // a writer that has ended drops it; nothing to wait for
    return true;
  }
  bool submit(const Request& request) {
    return submit(request, [] {});
  }

  // Starts the writer's stop: drops its request queue, so that it stores
  // what is queued, empties its log and ends. Later submissions find no
  // writer.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.reset();
  }

  // After close(): waits up to `bound` for the writer to end and returns
  // whether it did (a writer still busy is left to finish alone).
  bool wait_until_ended(std::chrono::milliseconds bound) {
    Receiver<bool> ended;
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended = std::move(ended_);
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return true;
    bool unused;
    if (ended.recv_for(bound, &unused) == RecvStatus::kTimeout) {
      thread.detach();
      return false;
    }
    thread.join();
    return true;
  }

 private:
  const char* already_set_;
  mutable std::mutex mu_;  // guards set_, requests_, ended_, thread_
  bool set_ = false;
  Sender<Request> requests_;  // empty while no writer accepts requests
  Receiver<bool> ended_;
  std::thread thread_;
};

template <typename Ack>
class AckSlot {
 public:
  explicit AckSlot(const char* already_registered_message)
      : already_registered_(already_registered_message) {}

  Status set(Receiver<Ack> receiver) {
    std::lock_guard<std::mutex> lock(mu_);
    if (receiver_) return Status::error(already_registered_);
    receiver_ = std::move(receiver);
    return Status::ok();
  }

  bool is_set() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(receiver_);
  }

  // Waits up to `timeout` for one acknowledgement, holding the slot's mutex
  // while it waits. REQUIRES: is_set()
  RecvStatus wait_one(std::chrono::milliseconds timeout, Ack* out) {
    std::lock_guard<std::mutex> lock(mu_);
    return receiver_.recv_for(timeout, out);
  }

 private:
  const char* already_registered_;
  mutable std::mutex mu_;  // guards receiver_
  Receiver<Ack> receiver_;
};

// The acknowledgement processor: ends at once when the slot was never
// filled; otherwise, until `stop` is seen set or the queue closes, waits up to
// `wait` at a time and hands every positive acknowledgement to `apply` (which
// takes the index mutex itself). Negative ones are dropped. Acknowledgements
// are applied in the order the writer sent them.
template <typename Ack, typename Apply>
void run_ack_processor(AckSlot<Ack>& slot, const std::atomic<bool>& stop,
                       std::chrono::milliseconds wait, Apply&& apply) {
  if (!slot.is_set()) return;
  while (!stop.load()) {
    Ack ack;
    switch (slot.wait_one(wait, &ack)) {
      case RecvStatus::kItem:
        if (ack.ok) apply(ack);
        break;
      case RecvStatus::kTimeout:
        break;
      case RecvStatus::kClosed:
        return;
    }
  }
}

}  // namespace larkspire
