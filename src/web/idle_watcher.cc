#include "web/idle_watcher.h"

#include <algorithm>

#include "utils/process_state.h"
#include "utils/time_fmt.h"
#include "web/http_infra.h"

namespace larkspire {
namespace {

// The latest a wait for input may last, so that a wait without any
// expiry still looks at close() now and then even if a wake were lost.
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

Result<std::unique_ptr<IdleWatcher>> IdleWatcher::create(
    const ConnectionContext& context, Sender<std::unique_ptr<Connection>> ready) {
  Result<Poller> poller = Poller::create();
  if (!poller.is_ok()) return poller.status();
  return std::unique_ptr<IdleWatcher>(
      new IdleWatcher(context, std::move(ready), std::move(poller).value()));
}

IdleWatcher::IdleWatcher(const ConnectionContext& context,
                         Sender<std::unique_ptr<Connection>> ready, Poller poller)
    : context_(context), ready_(std::move(ready)), poller_(std::move(poller)) {}

bool IdleWatcher::admit(Socket& socket) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    new_sockets_.push_back(std::move(socket));
    ++arrivals_;
  }
  poller_.wake();
  return true;
}

void IdleWatcher::park(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      parked_.push_back(std::move(connection));
      ++arrivals_;
    }
  }
  if (connection) {
    connection->finish();  // closed: end it as a stopping worker would
    return;
  }
  poller_.wake();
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
  return arrivals_ + waiting_count_.load();
}

void IdleWatcher::run() {
  std::vector<uint64_t> ready;
  for (;;) {
    take_arrivals();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) break;
    }
    ready.clear();
    poller_.wait(time_to_next_expiry(), &ready);
    for (uint64_t token : ready) hand_over(token);
    // Input that came at the last moment wins over the time-out: the
    // connection was reported ready above and is gone from the set.
    const Clock::time_point now = Clock::now();
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
      expire(expiries_.begin()->second);
    }
  }
  // Stopping: whatever waits is ended without an answer or a log line.
  take_arrivals();
  for (auto& [token, waiting] : waiting_) {
    poller_.forget(waiting.connection->socket);
    waiting.connection->finish(Connection::Linger::kNo);
  }
  waiting_.clear();
  expiries_.clear();
  waiting_count_.store(0);
}

void IdleWatcher::take_arrivals() {
  std::vector<Socket> sockets;
  std::vector<std::unique_ptr<Connection>> parked;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sockets.swap(new_sockets_);
    parked.swap(parked_);
    arrivals_ = 0;
    // Counted as waiting until watched, so waiting() never misses them.
    waiting_count_.fetch_add(sockets.size() + parked.size());
  }
  for (Socket& socket : sockets) {
    std::unique_ptr<Connection> connection =
        Connection::open(std::move(socket), *context_.settings);
    if (!connection) {
      waiting_count_.fetch_sub(1);
      continue;  // released and closed by open()
    }
    connection->begin_wait(context_.rate_limiter);
    if (connection->rate_refused()) {
      // The workers write the refusal, as for any other request.
      waiting_count_.fetch_sub(1);
      queue_for_workers(std::move(connection));
      continue;
    }
    watch(std::move(connection));
  }
  for (std::unique_ptr<Connection>& connection : parked) watch(std::move(connection));
}

void IdleWatcher::watch(std::unique_ptr<Connection> connection) {
  const uint64_t token = next_token_++;
  if (!poller_.watch(connection->socket, token).is_ok()) {
    // Cannot be watched: a worker reads it, waiting as it always could.
    waiting_count_.fetch_sub(1);
    queue_for_workers(std::move(connection));
    return;
  }
  const Clock::time_point expiry = idle_expiry(*connection);
  if (expiry != Clock::time_point::max()) expiries_.emplace(expiry, token);
  waiting_.emplace(token, Waiting{std::move(connection), expiry});
}

void IdleWatcher::hand_over(uint64_t token) {
  const auto it = waiting_.find(token);
  if (it == waiting_.end()) return;
  std::unique_ptr<Connection> connection = std::move(it->second.connection);
  expiries_.erase({it->second.expiry, token});
  waiting_.erase(it);
  waiting_count_.fetch_sub(1);
  poller_.forget(connection->socket);
  queue_for_workers(std::move(connection));
}

void IdleWatcher::expire(uint64_t token) {
  const auto it = waiting_.find(token);
  if (it == waiting_.end()) {
    expiries_.erase(expiries_.begin());
    return;
  }
  std::unique_ptr<Connection> connection = std::move(it->second.connection);
  expiries_.erase({it->second.expiry, token});
  waiting_.erase(it);
  waiting_count_.fetch_sub(1);
  poller_.forget(connection->socket);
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
  context_.log_queue.send(format_access_log_line(record, now_log_time()));
  connection->finish(Connection::Linger::kNo);
}

void IdleWatcher::queue_for_workers(std::unique_ptr<Connection> connection) {
  connection->queued();
  // A closed queue (the process is stopping) drops the connection, which
  // closes its sockets; its admission ends here.
  if (!ready_.send(std::move(connection))) release_connection();
}

std::chrono::milliseconds IdleWatcher::time_to_next_expiry() const {
  if (expiries_.empty()) return LONGEST_WAIT;
  const Clock::duration left = expiries_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::min(LONGEST_WAIT, std::chrono::ceil<std::chrono::milliseconds>(left));
}

}  // namespace larkspire
