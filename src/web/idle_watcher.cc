#include "web/idle_watcher.h"

#include <algorithm>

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

Result<std::unique_ptr<IdleWatcher>> IdleWatcher::create(const ConnectionContext& context,
                                                          WorkerQueue& ready) {
  Result<Poller> poller = Poller::create();
  if (!poller.is_ok()) return poller.status();
  return std::unique_ptr<IdleWatcher>(new IdleWatcher(context, ready, std::move(poller).value()));
}

IdleWatcher::IdleWatcher(const ConnectionContext& context, WorkerQueue& ready, Poller poller)
    : context_(context), ready_(ready), poller_(std::move(poller)) {}

bool IdleWatcher::admit(Socket& socket) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    new_sockets_.push_back(std::move(socket));
  }
  poller_.wake();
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
  if (wake) poller_.wake();
  if (!connection) return;  // watched
  if (closed) {
    connection->finish();  // stopping: ended as a stopping worker ends it
  } else {
    queue_for_workers(std::move(connection));  // cannot be watched: a worker reads it
  }
}

void IdleWatcher::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  poller_.wake();
}

size_t IdleWatcher::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return new_sockets_.size() + opening_ + waiting_.size();
}

void IdleWatcher::run() {
  std::vector<uint64_t> ready;
  std::vector<std::unique_ptr<Connection>> to_workers;
  std::vector<std::unique_ptr<Connection>> expired;
  for (;;) {
    open_new_connections();
    std::chrono::milliseconds timeout;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) break;
      const Clock::time_point now = Clock::now();
      timeout = time_to_next_expiry_locked(now);
      planned_wake_ = now + timeout;
    }
    ready.clear();
    poller_.wait(timeout, &ready);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (uint64_t token : ready) {
        if (std::unique_ptr<Connection> connection = take_locked(token)) {
          to_workers.push_back(std::move(connection));
        }
      }
      // Input that came at the last moment wins over the time-out: such a
      // connection was reported ready above and is gone from the set.
      const Clock::time_point now = Clock::now();
      while (!expiries_.empty() && expiries_.begin()->first <= now) {
        expired.push_back(take_locked(expiries_.begin()->second));
      }
    }
    for (std::unique_ptr<Connection>& connection : to_workers) {
      queue_for_workers(std::move(connection));
    }
    for (std::unique_ptr<Connection>& connection : expired) expire(std::move(connection));
    to_workers.clear();
    expired.clear();
  }
  // Stopping: whatever waits is ended without an answer or a log line.
  open_new_connections();
  std::unordered_map<uint64_t, Waiting> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(waiting_);
    expiries_.clear();
  }
  for (auto& [token, waiting] : left) {
    poller_.forget(waiting.connection->socket);
    waiting.connection->finish(Connection::Linger::kNo);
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
  const uint64_t token = next_token_++;
  // Entered before the poller can report it, which it may do at once.
  const Clock::time_point expiry = idle_expiry(*connection);
  auto [it, inserted] = waiting_.emplace(token, Waiting{std::move(connection), expiry});
  if (!poller_.watch(it->second.connection->socket, token).is_ok()) {
    connection = std::move(it->second.connection);
    waiting_.erase(it);
    return false;
  }
  if (expiry != Clock::time_point::max()) expiries_.emplace(expiry, token);
  return true;
}

std::unique_ptr<Connection> IdleWatcher::take_locked(uint64_t token) {
  const auto it = waiting_.find(token);
  if (it == waiting_.end()) return nullptr;
  std::unique_ptr<Connection> connection = std::move(it->second.connection);
  expiries_.erase({it->second.expiry, token});
  waiting_.erase(it);
  poller_.forget(connection->socket);
  return connection;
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
  // A closed queue (the process is stopping) drops the connection, which
  // closes its sockets; its admission ends here.
  if (!ready_.push(std::move(connection))) release_connection();
}

std::chrono::milliseconds IdleWatcher::time_to_next_expiry_locked(Clock::time_point now) const {
  if (expiries_.empty()) return LONGEST_WAIT;
  const Clock::duration left = expiries_.begin()->first - now;
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::min(LONGEST_WAIT, std::chrono::ceil<std::chrono::milliseconds>(left));
}

}  // namespace larkspire
