#include "web/admission.h"

#include <thread>

namespace larkspire {

std::atomic<uint64_t> ACTIVE_CONNECTIONS{0};

bool try_admit_connection(uint64_t limit) {
  uint64_t current = ACTIVE_CONNECTIONS.load();
  if (current >= limit) return false;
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

bool RateLimiter::check_rate(uint32_t hash, Clock::time_point now) {
  Shard& shard = shards_[shard_of(hash)];
  std::lock_guard<std::mutex> lock(shard.mu);
  auto [it, inserted] = shard.entries.try_emplace(hash, Entry{now, 1});
  if (inserted) return true;
  Entry& entry = it->second;
  // A clock that went backwards for this entry counts as no time passed.
  const Clock::duration elapsed =
      now > entry.window_start ? now - entry.window_start : Clock::duration::zero();
  if (elapsed > WINDOW) {
    entry.window_start = now;
    entry.count = 0;
  }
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

void run_rate_limiter_cleaner(RateLimiter* limiter) {
  for (;;) {
    std::this_thread::sleep_for(RateLimiter::CLEAN_INTERVAL);
    limiter->remove_idle(RateLimiter::Clock::now());
  }
}

}  // namespace larkspire
