// Admission of connections: how many are in the system, and the per-client
// request rate.
//
// A connection counts from the moment the acceptor admits it until the
// worker serving it closes it, including its time in the connection queue.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "utils/net.h"

namespace larkspire {

// Admitted connections not yet finished. Only the acceptor raises it.
extern std::atomic<uint64_t> ACTIVE_CONNECTIONS;

// One attempt to admit a connection under `limit`: a single compare-and-swap
// from the value just read. False when at or over the limit, or when another
// thread changed the count in between (the caller then drops the connection
// rather than retrying, so admission never spins).
bool try_admit_connection(uint64_t limit);
// Ends an admitted connection's count.
void release_connection();

// 32-bit FNV-1a over the address octets in network order (port excluded).
uint32_t address_hash(const PeerAddress& peer);

// Requests per client address within fixed one-second windows. Entries are
// keyed by address_hash; two addresses with the same hash share a counter.
//
// A client choosing its addresses (an IPv6 /64 holds 2^64 of them) can pick
// ones whose FNV keys agree in the bits an unseeded table uses for its
// bucket, and pile thousands of entries into one bucket of one shard. The
// table therefore places keys by a mix of the key and a per-process random
// seed; the key itself and the shard choice stay the plain FNV value.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t SHARD_COUNT = 64;
  static constexpr Clock::duration WINDOW = std::chrono::seconds(1);
  // Entries idle longer than this are dropped by remove_idle().
  static constexpr Clock::duration IDLE_ENTRY_AGE = std::chrono::seconds(5);
  static constexpr std::chrono::seconds CLEAN_INTERVAL{60};

  // `seed` mixes the keys before they are placed in the shard tables; by
  // default a fresh random value per process.
  explicit RateLimiter(uint32_t limit) : RateLimiter(limit, random_table_seed()) {}
  RateLimiter(uint32_t limit, uint64_t seed);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Counts one request. A client seen for the first time is always allowed;
  // otherwise allowed while its count in the current window is at most the
  // limit. A window ends once more than WINDOW has passed since it began.
  bool check_rate(uint32_t hash) { return check_rate(hash, Clock::now()); }
  bool check_rate(uint32_t hash, Clock::time_point now);

  // Drops entries whose window began more than IDLE_ENTRY_AGE before `now`.
  void remove_idle(Clock::time_point now);
  size_t entry_count();
  // The most entries any one bucket of any shard table holds.
  size_t largest_bucket();

  static size_t shard_of(uint32_t hash) { return (hash >> 6) & (SHARD_COUNT - 1); }

  // A seed from the system's random source.
  static uint64_t random_table_seed();

 private:
  struct Entry {
    Clock::time_point window_start;
    uint32_t count;
  };
  // The table's hash: the key and the seed through a 64-bit finaliser, so
  // every bit of both moves every bit of the bucket choice.
  struct SeededKeyHash {
    uint64_t seed;
    size_t operator()(uint32_t key) const;
  };
  struct Shard {
    std::mutex mu;  // guards entries
    std::unordered_map<uint32_t, Entry, SeededKeyHash> entries;
  };

  std::array<Shard, SHARD_COUNT> shards_;
  const uint32_t limit_;
};

// The cleaner thread body: every CLEAN_INTERVAL, remove_idle(). Never returns.
[[noreturn]] void run_rate_limiter_cleaner(RateLimiter* limiter);

}  // namespace larkspire
