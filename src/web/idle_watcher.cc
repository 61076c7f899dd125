#include "web/idle_watcher.h"

#include <algorithm>
#include <functional>

#include "utils/process_state.h"
#include "utils/time_fmt.h"
#include "web/http_infra.h"

namespace larkspire {
namespace {

// The longest a wait for input lasts, so that a wait without any expiry
// still looks at close() now and then even if a wake were lost.
constexpr std::chrono::milliseconds LONGEST_WAIT{1000};

// The moment a silent connection's wait ends: idle_timeout after it began,
// counted as the socket's receive time-out counts it (at most 4294967295
// ms; none for 0).
Connection::Clock::time_point idle_expiry(const Connection& connection) {
  const uint64_t ms = timeout_milliseconds(connection.settings.idle_timeout);
  if (ms == 0) return Connection::Clock::time_point::max();
  return connection.wait_start() + std::chrono::milliseconds(ms);
}

}  // namespace

Result<std::unique_ptr<IdleWatcher>> IdleWatcher::create(const ConnectionContext& context) {
  Result<Poller> poller = Poller::create();
  if (!poller.is_ok()) return poller.status();
  return std::unique_ptr<IdleWatcher>(new IdleWatcher(context, std::move(poller).value()));
}

IdleWatcher::IdleWatcher(const ConnectionContext& context, Poller poller)
    : context_(context), poller_(std::move(poller)) {}

bool IdleWatcher::admit(Socket& socket) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    new_sockets_.push_back(std::move(socket));
  }
  watcher_wake_.notify_one();
  return true;
}

void IdleWatcher::park(std::unique_ptr<Connection> connection) {
  bool closed = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed = closed_;
    if (!closed) {
      // Every wait lasts idle_timeout from its start, so a new one rarely
      // ends before the watcher's planned wake; when it does, wake it.
      const Clock::time_point expiry = idle_expiry(*connection);
      if (watch_locked(connection)) wake = expiry < planned_wake_;
    }
  }
  if (wake) watcher_wake_.notify_one();
  if (!connection) return;  // watched
  if (closed) {
    connection->finish();  // stopping: ended as a stopping worker ends it
  } else {
    queue_for_workers(std::move(connection));  // cannot be watched: a worker reads it
  }
}

RecvStatus IdleWatcher::take(std::chrono::milliseconds wait, std::unique_ptr<Connection>* out) {
  const Clock::time_point entered = Clock::now();
  const bool all_were_busy = free_workers_.fetch_add(1) == 0;
  const Clock::time_point busy_since{Clock::duration(all_busy_since_.load())};
  bool reported = false;
  const RecvStatus status = wait_as_free_worker(entered + wait, out, &reported);
  if (status == RecvStatus::kItem && reported && all_were_busy) {
    // Its input may have come at any time while no worker was free to
    // hear of it: that time is the server's delay, and its head deadline
    // stands still for it, as for a connection queued for the workers.
    const Clock::time_point stood_from = std::max(busy_since, (*out)->wait_start());
    if (stood_from < entered) {
      (*out)->queued(stood_from);
      (*out)->taken(entered);
    }
  }
  // The last free worker to leave begins a time with none free. Two that
  // leave at once may both record it: the later record only shortens it.
  if (free_workers_.load() == 1) all_busy_since_.store(Clock::now().time_since_epoch().count());
  free_workers_.fetch_sub(1);
  return status;
}

RecvStatus IdleWatcher::wait_as_free_worker(Clock::time_point deadline,
                                            std::unique_ptr<Connection>* out, bool* reported) {
  for (;;) {
    bool more_to_serve = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!to_serve_.empty()) {
        *out = std::move(to_serve_.front());
        to_serve_.pop_front();
        more_to_serve = !to_serve_.empty();
      } else if (closed_) {
        return RecvStatus::kClosed;
      }
    }
    if (*out) {
      // One wake may stand for several queued connections: pass it on.
      if (more_to_serve) poller_.wake();
      return RecvStatus::kItem;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return RecvStatus::kTimeout;
    const std::optional<uint64_t> token =
        poller_.wait_one(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (!token) continue;  // a wake, or the time is up: look again
    std::lock_guard<std::mutex> lock(mu_);
    // Not found: the watcher ended it (its time ran out) or closed it first.
    if ((*out = take_locked(*token, true))) {
      *reported = true;
      return RecvStatus::kItem;
    }
  }
}

RecvStatus IdleWatcher::try_take(std::unique_ptr<Connection>* out) {
  return take(std::chrono::milliseconds(0), out);
}

void IdleWatcher::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  watcher_wake_.notify_one();
  poller_.wake();
}

size_t IdleWatcher::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return new_sockets_.size() + opening_ + waiting_count_;
}

void IdleWatcher::run() {
  std::vector<std::unique_ptr<Connection>> expired;
  for (;;) {
    open_new_connections();
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) break;
      const Clock::time_point now = Clock::now();
      while (!expiries_.empty() && expiries_.front().when <= now) {
        std::pop_heap(expiries_.begin(), expiries_.end(), std::greater<>());
        const uint64_t token = expiries_.back().token;
        expiries_.pop_back();
        if (std::unique_ptr<Connection> connection = take_locked(token, false)) {
          expired.push_back(std::move(connection));
        }
      }
      if (expired.empty() && new_sockets_.empty()) {
        const std::chrono::milliseconds timeout = time_to_next_expiry_locked(now);
        planned_wake_ = now + timeout;
        watcher_wake_.wait_for(lock, timeout);
      }
    }
    for (std::unique_ptr<Connection>& connection : expired) expire(std::move(connection));
    expired.clear();
  }
  // Stopping: whatever waits is ended without an answer or a log line.
  open_new_connections();
  std::vector<Slot> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(slots_);
    free_slots_.clear();
    waiting_count_ = 0;
    expiries_.clear();
  }
  for (Slot& slot : left) {
    if (!slot.connection) continue;
    poller_.forget(slot.connection->socket);
    slot.connection->finish(Connection::Linger::kNo);
  }
}

void IdleWatcher::open_new_connections() {
  std::vector<Socket> sockets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sockets.swap(new_sockets_);
    opening_ = sockets.size();
  }
  for (Socket& socket : sockets) {
    std::unique_ptr<Connection> connection =
        Connection::open(std::move(socket), *context_.settings);
    if (connection) {
      connection->begin_wait(context_.rate_limiter);
      if (!connection->rate_refused()) {
        std::lock_guard<std::mutex> lock(mu_);
        watch_locked(connection);
      }
      // Refused (the workers write the refusal, as for any other request),
      // or refused by the poller (a worker reads it, waiting as it could).
      if (connection) queue_for_workers(std::move(connection));
    }
    std::lock_guard<std::mutex> lock(mu_);
    --opening_;
  }
}

bool IdleWatcher::watch_locked(std::unique_ptr<Connection>& connection) {
  uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    // Below UINT32_MAX, so that no token is ever Poller::WAKE_TOKEN; the
    // connection limit keeps it far lower in practice.
    if (slots_.size() >= UINT32_MAX) return false;
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  ++slot.serial;
  const uint64_t token = (static_cast<uint64_t>(slot.serial) << 32) | index;
  // In place before the poller can report it, which it may do at once.
  slot.connection = std::move(connection);
  if (!poller_.watch(slot.connection->socket, token).is_ok()) {
    connection = std::move(slot.connection);
    free_slots_.push_back(index);
    return false;
  }
  ++waiting_count_;
  const Clock::time_point expiry = idle_expiry(*slot.connection);
  if (expiry != Clock::time_point::max()) {
    prune_expiries_locked();
    expiries_.push_back(Expiry{expiry, token});
    std::push_heap(expiries_.begin(), expiries_.end(), std::greater<>());
  }
  return true;
}

IdleWatcher::Slot* IdleWatcher::slot_locked(uint64_t token) {
  const uint64_t index = token & UINT32_MAX;
  if (index >= slots_.size()) return nullptr;
  Slot& slot = slots_[index];
  if (!slot.connection || slot.serial != static_cast<uint32_t>(token >> 32)) return nullptr;
  return &slot;
}

std::unique_ptr<Connection> IdleWatcher::take_locked(uint64_t token, bool reported) {
  Slot* slot = slot_locked(token);
  if (slot == nullptr) return nullptr;
  std::unique_ptr<Connection> connection = std::move(slot->connection);
  free_slots_.push_back(static_cast<uint32_t>(token & UINT32_MAX));
  --waiting_count_;
  // A reported socket stays registered, silenced, until it is watched again
  // (one call instead of two) or closed; one taken before its report is
  // forgotten, so that no worker hears of it while another serves it.
  if (!reported) poller_.forget(connection->socket);
  return connection;
}

void IdleWatcher::prune_expiries_locked() {
  while (!expiries_.empty() && slot_locked(expiries_.front().token) == nullptr) {
    std::pop_heap(expiries_.begin(), expiries_.end(), std::greater<>());
    expiries_.pop_back();
  }
  if (expiries_.size() <= 2 * waiting_count_ + 64) return;
  std::erase_if(expiries_, [&](const Expiry& entry) { return slot_locked(entry.token) == nullptr; });
  std::make_heap(expiries_.begin(), expiries_.end(), std::greater<>());
}

void IdleWatcher::expire(std::unique_ptr<Connection> connection) {
  // Input that arrived since the wait returned: served rather than refused.
  if (has_pending_input(connection->socket)) {
    queue_for_workers(std::move(connection));
    return;
  }
  // The page is small and the socket's send buffer holds nothing else of
  // ours unless the client stopped reading: then it is lost, as it would be
  // at the client anyway, and the watcher never waits on one client.
  (void)send_without_waiting(connection->socket, error_page_response(HTTP_INTERNAL_ERROR.status,
                                                                     HTTP_INTERNAL_ERROR.reason,
                                                                     HTTP_INTERNAL_ERROR.message));
  AccessLogRecord record;
  record.ip = connection->client;
  record.status = HTTP_INTERNAL_ERROR.status;
  context_.log_queue.post(format_access_log_line(record, now_log_time()));
  connection->finish(Connection::Linger::kNo);
}

void IdleWatcher::queue_for_workers(std::unique_ptr<Connection> connection) {
  connection->queued();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      to_serve_.push_back(std::move(connection));
    }
  }
  if (!connection) {
    poller_.wake();
    return;
  }
  // Stopping: dropped, which closes its sockets; its admission ends here.
  release_connection();
}

std::chrono::milliseconds IdleWatcher::time_to_next_expiry_locked(Clock::time_point now) {
  prune_expiries_locked();
  if (expiries_.empty()) return LONGEST_WAIT;
  const Clock::duration left = expiries_.front().when - now;
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::min(LONGEST_WAIT, std::chrono::ceil<std::chrono::milliseconds>(left));
}

}  // namespace larkspire
