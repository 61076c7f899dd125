// Keep-alive connections to the analysis endpoint of the upstream LLM
// server.
//
// The pool holds at most one connection (MAX_CONNECTIONS), so requests
// through it run one after another: a second caller polls for up to five
// seconds for the connection to come back. A lent connection belongs to its
// caller until it hands it back with release() (after a complete, well-formed
// response) or discard() (after any failure). Idle connections are probed
// before they are lent and closed by the reaper thread once idle for
// IDLE_LIMIT.
//
// A pool is shared (std::shared_ptr) by its callers and its reaper thread
// and lives until the process ends; shutdown() stops it for good.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/net.h"
#include "utils/result.h"

namespace larkspire {

// How long the pool waits for what. Tests shorten these; the server runs
// with the defaults.
struct PoolTimings {
  // An idle connection this old is never lent again.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(120)};
  // How often the reaper closes connections past the idle limit.
  std::chrono::milliseconds reaper_period{std::chrono::seconds(30)};
  // How long a caller waits for a busy connection, polling every BUSY_POLL.
  std::chrono::milliseconds busy_wait{std::chrono::seconds(5)};
};

class UpstreamPool {
 public:
  using Clock = std::chrono::steady_clock;
  using StopFlag = std::shared_ptr<std::atomic<bool>>;

  static constexpr uint64_t MAX_CONNECTIONS = 1;
  static constexpr uint64_t MIN_CONNECT_TIMEOUT_SECS = 5;
  // Used when the address text is not a numeric address and port.
  static constexpr std::string_view FALLBACK_ADDRESS = "127.0.0.1:9999";
  // An idle connection gets this long to show unexpected bytes or its end
  // before it is lent.
  static constexpr std::chrono::milliseconds LEND_PROBE{200};
  // A returned connection gets this long to show bytes beyond the response.
  static constexpr std::chrono::milliseconds RETURN_PROBE{100};
  static constexpr std::chrono::milliseconds BUSY_POLL{50};

  // Parses `address_text` (falling back to FALLBACK_ADDRESS, counted as a
  // start-up error) and, unless `stop` is already set, opens the first
  // connection at once. A failed first connection is not an error: the
  // pool starts empty and acquire() connects later.
  static std::shared_ptr<UpstreamPool> create(std::string address_text,
                                              uint64_t connect_timeout_secs, StopFlag stop,
                                              PoolTimings timings = {});

  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // A connection for one request, or the reason there is none: "Pool is
  // shutting down", the busy message, or "Cannot connect to LLM at <address>".
  // While the one connection is lent, waits up to busy_wait for it to come
  // back (or be closed); a pool stopped meanwhile ends the wait with
  // "Pool is shutting down".
  Result<Socket> acquire();
  // Takes back a connection after a complete response.
  void release(Socket socket);
  // Takes back a connection after a failure: it is closed.
  void discard(Socket socket);
  // Sets the stop flag and closes every idle connection. Later acquire()
  // calls fail; release() closes what it is given; the reaper ends.
  void shutdown();

  // The configured "host:port" text, for messages and the reaper's name.
  const std::string& address_text() const { return address_text_; }
  // Where connections go; also the Host header of pooled requests.
  const PeerAddress& socket_address() const { return socket_address_; }
  std::chrono::seconds connect_timeout() const { return connect_timeout_; }

  uint64_t live_count() const { return live_.load(); }
  uint64_t lent_count() const { return lent_.load(); }
  size_t idle_count() const;
  // Callers of acquire() now waiting for the busy connection (statistics;
  // lets a test see that a caller has begun to wait).
  uint64_t waiting_count() const { return waiting_.load(); }

  // Closes idle connections that reached the idle limit; what the reaper
  // does every reaper_period. Returns how many were closed.
  size_t reap_idle();
  // Blocks the reaper for one period; returns early (true) once the pool
  // is shut down.
  bool wait_for_reaper_period();

 private:
  struct IdleConnection {
    Clock::time_point since;
    Socket socket;
  };

  UpstreamPool(std::string address_text, PeerAddress socket_address,
               std::chrono::seconds connect_timeout, StopFlag stop, PoolTimings timings);

  Result<Socket> open_connection() const;
  // The first idle connection that is still usable; the others met on the
  // way are closed.
  std::optional<Socket> take_idle();
  bool stopping() const { return stop_->load(); }
  // Closes a connection that is no longer counted as live.
  void close_connection(Socket socket);

  const std::string address_text_;
  const PeerAddress socket_address_;
  const std::chrono::seconds connect_timeout_;
  const StopFlag stop_;
  const PoolTimings timings_;

  mutable std::mutex mu_;  // guards idle_
  std::deque<IdleConnection> idle_;
  std::condition_variable stop_signal_;  // with mu_: wakes the reaper at shutdown

  std::atomic<uint64_t> lent_{0};     // statistics only
  std::atomic<uint64_t> live_{0};     // lent plus idle; a soft bound (see acquire)
  std::atomic<uint64_t> waiting_{0};  // statistics only
};

// The reaper's thread name: "pool-reaper-" and the address text with every
// ':' replaced by '_'.
std::string reaper_thread_name(std::string_view address_text);

inline constexpr std::string_view REAPER_SPAWN_FAILED = "Failed to spawn pool reaper thread";

// Starts the reaper thread of `pool` (detached; it holds the pool and ends
// at the first wake-up after shutdown). Fails with REAPER_SPAWN_FAILED when
// the thread cannot be created; start-up then ends the process. Linux keeps
// only the first 15 bytes of the name.
Status start_reaper(const std::shared_ptr<UpstreamPool>& pool);

}  // namespace larkspire
