#include "web/worker_queue.h"

#include <utility>

namespace larkspire {

Result<std::unique_ptr<WorkerQueue>> WorkerQueue::create() {
  Result<Doorbell> bell = Doorbell::create();
  if (!bell.is_ok()) return bell.status();
  auto [sender, receiver] = make_channel<std::unique_ptr<Connection>>();
  return std::unique_ptr<WorkerQueue>(
      new WorkerQueue(std::move(sender), std::move(receiver), std::move(bell).value()));
}

WorkerQueue::WorkerQueue(Sender<std::unique_ptr<Connection>> sender,
                         Receiver<std::unique_ptr<Connection>> receiver, Doorbell bell)
    : sender_(std::move(sender)), receiver_(std::move(receiver)), bell_(std::move(bell)) {}

bool WorkerQueue::push(std::unique_ptr<Connection> connection) {
  queued_.fetch_add(1);
  if (!sender_.send(std::move(connection))) {
    queued_.fetch_sub(1);
    return false;
  }
  if (lingering_.load() > 0 && free_workers_.load() == 0) bell_.ring();
  return true;
}

void WorkerQueue::close() {
  sender_.close();
}

RecvStatus WorkerQueue::take(std::chrono::milliseconds wait, std::unique_ptr<Connection>* out) {
  free_workers_.fetch_add(1);
  const RecvStatus status = receiver_.recv_for(wait, out);
  // Uncounted from the queue first: a connection counted as queued always
  // has a free worker counted beside it until it is taken.
  if (status == RecvStatus::kItem) queued_.fetch_sub(1);
  free_workers_.fetch_sub(1);
  return status;
}

RecvStatus WorkerQueue::try_take(std::unique_ptr<Connection>* out) {
  const RecvStatus status = receiver_.try_recv(out);
  if (status == RecvStatus::kItem) queued_.fetch_sub(1);
  return status;
}

bool WorkerQueue::linger(const Connection& connection, std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  lingering_.fetch_add(1);
  struct Leave {
    std::atomic<int>& lingering;
    ~Leave() { lingering.fetch_sub(1); }
  } leave{lingering_};
  const auto someone_waits = [&] { return queued_.load() > 0 && free_workers_.load() == 0; };
  if (someone_waits()) return false;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    switch (wait_for_input(connection.socket, &bell_, deadline - now)) {
      case InputWait::kInput:
        return true;
      case InputWait::kRung:
        // A ring whose connection a free worker took meanwhile is spent
        // here without giving way; one that another lingering worker took
        // first leaves nothing to take.
        if (bell_.take() && queued_.load() > 0) return false;
        break;
      case InputWait::kTimeout:
        break;
    }
  }
}

}  // namespace larkspire
