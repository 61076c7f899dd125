#include "pool/upstream_pool.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "utils/process_state.h"
#include "utils/thread.h"

namespace larkspire {
namespace {

std::chrono::milliseconds connect_milliseconds(std::chrono::seconds timeout) {
  // poll() takes an int of milliseconds.
  constexpr int64_t MAX_MILLISECONDS = 2147483647;
  return std::chrono::milliseconds(
      std::min<int64_t>(std::chrono::milliseconds(timeout).count(), MAX_MILLISECONDS));
}

// Counts one caller of acquire() among the waiting ones, from its first
// poll for the busy connection until it returns.
class WaitingCaller {
 public:
  explicit WaitingCaller(std::atomic<uint64_t>& count) : count_(count) {}
  WaitingCaller(const WaitingCaller&) = delete;
  WaitingCaller& operator=(const WaitingCaller&) = delete;
  ~WaitingCaller() {
    if (counted_) count_.fetch_sub(1);
  }

  void start() {
    if (counted_) return;
    counted_ = true;
    count_.fetch_add(1);
  }

 private:
  std::atomic<uint64_t>& count_;
  bool counted_ = false;
};

}  // namespace

std::shared_ptr<UpstreamPool> UpstreamPool::create(std::string address_text,
                                                   uint64_t connect_timeout_secs, StopFlag stop,
                                                   PoolTimings timings) {
  std::optional<PeerAddress> address = parse_socket_address(address_text);
  if (!address) {
    report_startup_error();
    address = parse_socket_address(FALLBACK_ADDRESS);
  }
  // Whole seconds up to the largest count std::chrono::seconds can hold
  // safely in milliseconds.
  constexpr uint64_t MAX_SECS = 1ull << 40;
  const uint64_t secs =
      std::min(std::max(connect_timeout_secs, MIN_CONNECT_TIMEOUT_SECS), MAX_SECS);
  std::shared_ptr<UpstreamPool> pool(new UpstreamPool(
      std::move(address_text), *address, std::chrono::seconds(secs), std::move(stop), timings));
  if (!pool->stopping()) {
    Result<Socket> first = pool->open_connection();
    if (first.is_ok()) {
      pool->live_.store(1);
      std::lock_guard<std::mutex> lock(pool->mu_);
      pool->idle_.push_back(IdleConnection{Clock::now(), std::move(first).value()});
    }
  }
  return pool;
}

UpstreamPool::UpstreamPool(std::string address_text, PeerAddress socket_address,
                           std::chrono::seconds connect_timeout, StopFlag stop, PoolTimings timings)
    : address_text_(std::move(address_text)),
      socket_address_(socket_address),
      connect_timeout_(connect_timeout),
      stop_(std::move(stop)),
      timings_(timings) {}

Result<Socket> UpstreamPool::open_connection() const {
  Result<Socket> socket = connect_address(socket_address_, connect_milliseconds(connect_timeout_));
  if (!socket.is_ok()) return Error{"Cannot connect to LLM at " + address_text_};
  (void)set_no_delay(socket.value());
  return socket;
}

void UpstreamPool::close_connection(Socket socket) {
  shutdown_both(socket);
  socket.close();
}

std::optional<Socket> UpstreamPool::take_idle() {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  while (!idle_.empty()) {
    IdleConnection entry = std::move(idle_.front());
    idle_.pop_front();
    if (now - entry.since >= timings_.idle_limit) {
      live_.fetch_sub(1);
      close_connection(std::move(entry.socket));
      continue;
    }
    // Nothing may be waiting on an idle connection: data would be a stray
    // answer, end of stream a server that closed it. Only the probe's
    // time-out (or another local error) means healthy.
    (void)set_receive_timeout(entry.socket, LEND_PROBE.count());
    char byte;
    const IoResult probe = receive_some(entry.socket, &byte, 1, /*peek=*/true);
    if (!probe.ok() && !is_peer_gone(probe.error)) return std::move(entry.socket);
    live_.fetch_sub(1);
    close_connection(std::move(entry.socket));
  }
  return std::nullopt;
}

Result<Socket> UpstreamPool::acquire() {
  const Clock::time_point wait_start = Clock::now();
  WaitingCaller waiting(waiting_);
  for (;;) {
    // A caller still waiting when the pool stops must not open a
    // connection after shutdown() closed the others.
    if (stopping()) return Error{"Pool is shutting down"};
    if (std::optional<Socket> idle = take_idle()) {
      lent_.fetch_add(1);
      return std::move(*idle);
    }
    // The live count is read without the lock, so two callers may both see
    // room and open a connection each: the bound is soft.
    if (live_.load() < MAX_CONNECTIONS) break;
    // A connection handed back with release() returns to the idle queue
    // without lowering the live count, so a waiting caller looks there as
    // well as for room to connect.
    if (Clock::now() - wait_start >= timings_.busy_wait) {
      return Error{"All " + std::to_string(MAX_CONNECTIONS) + " pooled connections busy for " +
                   address_text_ + ". Timed out."};
    }
    waiting.start();
    std::this_thread::sleep_for(BUSY_POLL);
  }

  Result<Socket> socket = open_connection();
  if (!socket.is_ok()) return socket;
  live_.fetch_add(1);
  lent_.fetch_add(1);
  return socket;
}

void UpstreamPool::release(Socket socket) {
  lent_.fetch_sub(1);
  if (stopping()) {
    live_.fetch_sub(1);
    close_connection(std::move(socket));
    return;
  }
  // Bytes beyond the response would be read as the next request's answer.
  (void)set_receive_timeout(socket, RETURN_PROBE.count());
  char bytes[4];
  const IoResult probe = receive_some(socket, bytes, sizeof bytes, /*peek=*/true);
  if (probe.ok() && probe.bytes > 0) {
    live_.fetch_sub(1);
    close_connection(std::move(socket));
    return;
  }
  // A connection whose server closed it may go back here; the probe in
  // acquire() finds it.
  std::unique_lock<std::mutex> lock(mu_);
  if (idle_.size() < MAX_CONNECTIONS) {
    idle_.push_back(IdleConnection{Clock::now(), std::move(socket)});
    return;
  }
  lock.unlock();
  live_.fetch_sub(1);
  close_connection(std::move(socket));
}

void UpstreamPool::discard(Socket socket) {
  live_.fetch_sub(1);
  lent_.fetch_sub(1);
  close_connection(std::move(socket));
}

void UpstreamPool::shutdown() {
  stop_->store(true);
  std::deque<IdleConnection> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing.swap(idle_);
  }
  stop_signal_.notify_all();
  live_.fetch_sub(closing.size());
  for (IdleConnection& entry : closing) close_connection(std::move(entry.socket));
}

size_t UpstreamPool::idle_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

size_t UpstreamPool::reap_idle() {
  const Clock::time_point now = Clock::now();
  std::deque<IdleConnection> expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::deque<IdleConnection> kept;
    for (IdleConnection& entry : idle_) {
      (now - entry.since < timings_.idle_limit ? kept : expired).push_back(std::move(entry));
    }
    idle_.swap(kept);
  }
  live_.fetch_sub(expired.size());
  for (IdleConnection& entry : expired) close_connection(std::move(entry.socket));
  return expired.size();
}

bool UpstreamPool::wait_for_reaper_period() {
  std::unique_lock<std::mutex> lock(mu_);
  return stop_signal_.wait_for(lock, timings_.reaper_period, [this] { return stopping(); });
}

std::string reaper_thread_name(std::string_view address_text) {
  std::string name = "pool-reaper-";
  for (const char c : address_text) name.push_back(c == ':' ? '_' : c);
  return name;
}

Status start_reaper(const std::shared_ptr<UpstreamPool>& pool) {
  const Status spawned = spawn_detached(reaper_thread_name(pool->address_text()), [pool] {
    while (!pool->wait_for_reaper_period()) pool->reap_idle();
  });
  if (!spawned.is_ok()) return Status::error(std::string(REAPER_SPAWN_FAILED));
  return Status::ok();
}

}  // namespace larkspire
