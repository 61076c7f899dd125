/*
 * Counts admitted connections in one process-wide atomic and limits requests per client address
 * with a sharded table. The acceptor calls try_admit_connection, and each finished connection
 * calls release_connection. check_rate locks only the shard chosen from bits 6..11 of the address
 * hash. Each shard table places its keys by a seeded mix, and a cleaner thread calls remove_idle
 * every CLEAN_INTERVAL to drop stale entries.
 */
#include "web/admission.h"

#include <algorithm>
#include <random>
#include <thread>

namespace larkspire {

std::atomic<uint64_t> ACTIVE_CONNECTIONS{0};

bool try_admit_connection(uint64_t limit) {
  uint64_t current = ACTIVE_CONNECTIONS.load();
  if (current >= limit) return false;
  // Fails when another thread changed the count after the load; there is no retry here.
  return ACTIVE_CONNECTIONS.compare_exchange_strong(current, current + 1);
}

void release_connection() {
  ACTIVE_CONNECTIONS.fetch_sub(1);
}

uint32_t address_hash(const PeerAddress& peer) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < peer.octet_count(); ++i) {
    hash ^= peer.octets[i];
    hash *= 16777619u;
  }
  return hash;
}

uint64_t RateLimiter::random_table_seed() {
  try {
    std::random_device source;
    return (static_cast<uint64_t>(source()) << 32) ^ source();
  } catch (...) {
    // No random source: the clock still differs from one process to the next.
    return static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  }
}

size_t RateLimiter::SeededKeyHash::operator()(uint32_t key) const {
  // MurmurHash3's fmix64 over key + seed: a bijection with full avalanche.
  uint64_t x = seed + key;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

RateLimiter::RateLimiter(uint32_t limit, uint64_t seed) : limit_(limit) {
  for (Shard& shard : shards_) {
    shard.entries = std::unordered_map<uint32_t, Entry, SeededKeyHash>(0, SeededKeyHash{seed});
  }
}

bool RateLimiter::check_rate(uint32_t hash, Clock::time_point now) {
  Shard& shard = shards_[shard_of(hash)];
  std::lock_guard<std::mutex> lock(shard.mu);
  // A new key starts its window at `now` with count 1, so its first request is always allowed,
  // even with a limit of 0.
  auto [it, inserted] = shard.entries.try_emplace(hash, Entry{now, 1});
  if (inserted) return true;
  Entry& entry = it->second;
  // A clock that went backwards for this entry counts as no time passed.
  const Clock::duration elapsed =
      now > entry.window_start ? now - entry.window_start : Clock::duration::zero();
  // With limit 2, requests at 0.0s, 0.5s and 0.9s count 1, 2 and 3, so the third is refused; one
  // at 1.2s starts a new window with count 1.
  if (elapsed > WINDOW) {
    entry.window_start = now;
    entry.count = 0;
  }
  // Saturating keeps a flood from wrapping the count back under the limit.
  if (entry.count < UINT32_MAX) ++entry.count;
  return entry.count <= limit_;
}

void RateLimiter::remove_idle(Clock::time_point now) {
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    std::erase_if(shard.entries, [&](const auto& item) {
      return now > item.second.window_start && now - item.second.window_start > IDLE_ENTRY_AGE;
    });
  }
}

size_t RateLimiter::entry_count() {
  size_t total = 0;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    total += shard.entries.size();
  }
  return total;
}

size_t RateLimiter::largest_bucket() {
  size_t largest = 0;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    for (size_t b = 0; b < shard.entries.bucket_count(); ++b) {
      largest = std::max(largest, shard.entries.bucket_size(b));
    }
  }
  return largest;
}

void run_rate_limiter_cleaner(RateLimiter* limiter) {
  for (;;) {
    std::this_thread::sleep_for(RateLimiter::CLEAN_INTERVAL);
    limiter->remove_idle(RateLimiter::Clock::now());
  }
}

}  // namespace larkspire
