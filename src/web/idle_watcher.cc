#include "web/idle_watcher.h"

#include <algorithm>
#include <optional>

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
    if (closed_.load()) return false;
    new_sockets_.push_back(std::move(socket));
  }
  watcher_wake_.notify_one();
  return true;
}

void IdleWatcher::park(std::unique_ptr<Connection> connection) {
  // Stopping: ended as a stopping worker ends it.
  watch(std::move(connection), Connection::Linger::kOnUnreadInput);
}

void IdleWatcher::watch(std::unique_ptr<Connection> connection, Connection::Linger on_close) {
  if (closed_.load()) {
    connection->finish(on_close);
    return;
  }
  const Clock::time_point expiry = idle_expiry(*connection);
  const std::optional<uint64_t> token = waiting_.park(connection, expiry);
  if (!token) {
    queue_for_workers(std::move(connection));  // cannot be watched: a worker reads it
    return;
  }
  if (closed_.load()) {
    // Closed meanwhile, perhaps after the watcher ended what was waiting:
    // unless a worker or the watcher has it already, it ends here.
    if (std::unique_ptr<Connection> left = waiting_.take(*token, false)) left->finish(on_close);
    return;
  }
  // Every wait lasts idle_timeout from its start, so a new one rarely ends
  // before the watcher's planned wake; when it does, wake it (under the
  // lock, so that the wake cannot fall between its look and its wait).
  if (expiry.time_since_epoch().count() < planned_wake_.load()) {
    std::lock_guard<std::mutex> lock(mu_);
    watcher_wake_.notify_one();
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
    if ((*out = take_queued())) return RecvStatus::kItem;
    if (closed_.load()) return RecvStatus::kClosed;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return RecvStatus::kTimeout;
    const std::optional<uint64_t> token =
        poller_.wait_one(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (!token) continue;  // a wake, or the time is up: look again
    // Null: the watcher ended it (its time ran out) or closed it first.
    if ((*out = waiting_.take(*token, true))) {
      *reported = true;
      return RecvStatus::kItem;
    }
  }
}

std::unique_ptr<Connection> IdleWatcher::take_queued() {
  if (queued_.load() == 0) return nullptr;
  std::unique_ptr<Connection> connection;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (to_serve_.empty()) return nullptr;
    connection = std::move(to_serve_.front());
    to_serve_.pop_front();
    queued_.store(to_serve_.size());
    more = !to_serve_.empty();
  }
  // One wake may stand for several queued connections: pass it on.
  if (more) poller_.wake();
  return connection;
}

RecvStatus IdleWatcher::try_take(std::unique_ptr<Connection>* out) {
  return take(std::chrono::milliseconds(0), out);
}

void IdleWatcher::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_.store(true);
  }
  watcher_wake_.notify_one();
  poller_.wake();
}

size_t IdleWatcher::waiting() {
  size_t setting_up = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    setting_up = new_sockets_.size() + opening_;
  }
  return setting_up + waiting_.size();
}

void IdleWatcher::run() {
  std::vector<std::unique_ptr<Connection>> expired;
  for (;;) {
    open_new_connections();
    const Clock::time_point now = Clock::now();
    const Clock::time_point earliest = waiting_.take_expired(now, &expired);
    if (expired.empty()) {
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_.load()) break;
      if (new_sockets_.empty()) {
        const Clock::duration left = earliest - now;
        const std::chrono::milliseconds timeout =
            left >= LONGEST_WAIT ? LONGEST_WAIT
                                 : std::chrono::ceil<std::chrono::milliseconds>(left);
        planned_wake_.store((now + timeout).time_since_epoch().count());
        watcher_wake_.wait_for(lock, timeout);
      }
    }
    for (std::unique_ptr<Connection>& connection : expired) expire(std::move(connection));
    expired.clear();
  }
  // Stopping: whatever waits is ended without an answer or a log line.
  open_new_connections();
  std::vector<std::unique_ptr<Connection>> left;
  waiting_.take_all(&left);
  for (std::unique_ptr<Connection>& connection : left) {
    connection->finish(Connection::Linger::kNo);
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
      // Refused: the workers write the refusal, as for any other request.
      if (connection->rate_refused()) {
        queue_for_workers(std::move(connection));
      } else {
        // Stopping: ended unanswered, as whatever else waits.
        watch(std::move(connection), Connection::Linger::kNo);
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    --opening_;
  }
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
    if (!closed_.load()) {
      to_serve_.push_back(std::move(connection));
      queued_.store(to_serve_.size());
    }
  }
  if (!connection) {
    poller_.wake();
    return;
  }
  // Stopping: dropped, which closes its sockets; its admission ends here.
  release_connection();
}

}  // namespace larkspire
