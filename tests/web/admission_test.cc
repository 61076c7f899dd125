#include "web/admission.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

namespace larkspire {
namespace {

using Clock = RateLimiter::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

PeerAddress ipv4(const char* text) {
  PeerAddress peer;
  inet_pton(AF_INET, text, peer.octets.data());
  return peer;
}

PeerAddress ipv6(const char* text) {
  PeerAddress peer;
  peer.ipv6 = true;
  inet_pton(AF_INET6, text, peer.octets.data());
  return peer;
}

TEST(AddressHash, IsFnv1aOverTheAddressOctets) {
  // Reference values of 32-bit FNV-1a over 7f 00 00 01 and over 15 zero
  // bytes followed by 01.
  EXPECT_EQ(address_hash(ipv4("127.0.0.1")), 0xdaaf40edu);
  EXPECT_EQ(address_hash(ipv6("::1")), 0x68691772u);
  // The port is not part of the key.
  PeerAddress other_port = ipv4("127.0.0.1");
  other_port.port = 4242;
  EXPECT_EQ(address_hash(other_port), 0xdaaf40edu);
}

TEST(RateLimiter, ShardComesFromBitsSixToEleven) {
  EXPECT_EQ(RateLimiter::shard_of(0), 0u);
  EXPECT_EQ(RateLimiter::shard_of(63), 0u);
  EXPECT_EQ(RateLimiter::shard_of(64), 1u);
  EXPECT_EQ(RateLimiter::shard_of(0xFFFFFFFFu), 63u);
}

TEST(RateLimiter, AllowsTheLimitPerWindowThenDenies) {
  RateLimiter limiter(10);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.check_rate(7, t0 + milliseconds(i))) << i;
  EXPECT_FALSE(limiter.check_rate(7, t0 + milliseconds(10)));
  EXPECT_FALSE(limiter.check_rate(7, t0 + milliseconds(500)));
  // Other addresses keep their own counts.
  EXPECT_TRUE(limiter.check_rate(8, t0 + milliseconds(500)));
}

TEST(RateLimiter, WindowEndsOnlyAfterMoreThanOneSecond) {
  RateLimiter limiter(1);
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(limiter.check_rate(1, t0));
  EXPECT_FALSE(limiter.check_rate(1, t0 + seconds(1)));  // exactly one second: same window
  // The window runs from t0, so one nanosecond later a new one begins.
  EXPECT_TRUE(limiter.check_rate(1, t0 + seconds(1) + nanoseconds(1)));
  EXPECT_FALSE(limiter.check_rate(1, t0 + seconds(1) + milliseconds(1)));
}

TEST(RateLimiter, ZeroLimitAllowsOnlyTheFirstRequestOfANewAddress) {
  RateLimiter limiter(0);
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(limiter.check_rate(3, t0));
  EXPECT_FALSE(limiter.check_rate(3, t0 + milliseconds(1)));
  // A new window does not help: its first counted request is already over.
  EXPECT_FALSE(limiter.check_rate(3, t0 + seconds(3)));
}

TEST(RateLimiter, ClockGoingBackwardsCountsAsNoTimePassed) {
  RateLimiter limiter(1);
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(limiter.check_rate(9, t0));
  EXPECT_FALSE(limiter.check_rate(9, t0 - seconds(5)));
}

TEST(RateLimiter, CleanerDropsEntriesIdleForMoreThanFiveSeconds) {
  RateLimiter limiter(0);
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(limiter.check_rate(1, t0));
  EXPECT_TRUE(limiter.check_rate(2, t0 + seconds(3)));
  limiter.remove_idle(t0 + seconds(5));  // exactly five seconds: kept
  EXPECT_EQ(limiter.entry_count(), 2u);
  limiter.remove_idle(t0 + seconds(6));
  EXPECT_EQ(limiter.entry_count(), 1u);
  // The dropped address starts fresh with count 1, allowed even at limit 0.
  EXPECT_TRUE(limiter.check_rate(1, t0 + seconds(6)));
  EXPECT_FALSE(limiter.check_rate(2, t0 + seconds(6)));
}

TEST(RateLimiter, KeysOfOneBucketPatternSpreadOverTheTable) {
  // Keys a client can aim at one bucket of one shard of a table that places
  // keys by their plain value: the same shard bits (bits 6 to 11), and equal
  // modulo the bucket count such a table has once it holds that many keys.
  constexpr uint32_t KEY_COUNT = 512;
  std::unordered_map<uint32_t, int> plain;
  for (uint32_t i = 0; i < KEY_COUNT; ++i) plain.emplace(i, 0);
  const uint64_t bucket_count = plain.bucket_count();
  ASSERT_LT(KEY_COUNT * bucket_count * 4096, uint64_t{1} << 32);
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < KEY_COUNT; ++i) {
    keys.push_back(static_cast<uint32_t>(i * bucket_count * 4096 + 5 * 64));
  }
  // The pattern works: unseeded, every key lands in one bucket.
  std::unordered_map<uint32_t, int> unseeded;
  for (uint32_t key : keys) unseeded.emplace(key, 0);
  ASSERT_EQ(unseeded.bucket_size(unseeded.bucket(keys[0])), KEY_COUNT);

  // The random seed of a process, and fixed ones so that a run repeats.
  RateLimiter random_seeded(2);
  RateLimiter zero_seeded(2, 0), fixed_seeded(2, 0x9e3779b97f4a7c15);
  for (RateLimiter* limiter : {&random_seeded, &zero_seeded, &fixed_seeded}) {
    const Clock::time_point t0 = Clock::now();
    for (uint32_t key : keys) {
      ASSERT_EQ(RateLimiter::shard_of(key), 5u);  // the shard stays the FNV bits
      EXPECT_TRUE(limiter->check_rate(key, t0));
    }
    EXPECT_EQ(limiter->entry_count(), KEY_COUNT);
    // Evenly spread, 512 keys over some 500 buckets rarely put more than 6
    // into one; 16 leaves room for bad luck without letting a pile pass.
    EXPECT_LE(limiter->largest_bucket(), 16u);
    // Every key still has its own counter.
    for (uint32_t key : keys) EXPECT_TRUE(limiter->check_rate(key, t0));
    for (uint32_t key : keys) EXPECT_FALSE(limiter->check_rate(key, t0));
  }
}

TEST(RateLimiter, DecisionsDoNotDependOnTheSeed) {
  // A reference built from the rule, fed the same requests: a first request
  // is allowed; a window ends once more than a second has passed since it
  // began; a request is allowed while its window's count is at most the
  // limit.
  struct Reference {
    struct Entry {
      Clock::time_point start;
      uint32_t count;
    };
    std::map<uint32_t, Entry> entries;
    bool check(uint32_t key, Clock::time_point now, uint32_t limit) {
      auto [it, inserted] = entries.try_emplace(key, Entry{now, 1});
      if (inserted) return true;
      if (now - it->second.start > seconds(1)) it->second = Entry{now, 0};
      return ++it->second.count <= limit;
    }
  };
  constexpr uint32_t LIMIT = 3;
  Reference reference;
  RateLimiter a(LIMIT, 1), b(LIMIT, 0xdeadbeefcafef00d), c(LIMIT);
  std::mt19937 random(12345);
  Clock::time_point now = Clock::now();
  int denied = 0;
  for (int i = 0; i < 20000; ++i) {
    now += milliseconds(random() % 20);
    // A few addresses, some of them one bucket pattern apart.
    const uint32_t key = static_cast<uint32_t>((random() % 12) * 1031 * 4096 + 64);
    const bool expected = reference.check(key, now, LIMIT);
    ASSERT_EQ(a.check_rate(key, now), expected) << "request " << i;
    ASSERT_EQ(b.check_rate(key, now), expected) << "request " << i;
    ASSERT_EQ(c.check_rate(key, now), expected) << "request " << i;
    denied += expected ? 0 : 1;
  }
  EXPECT_GT(denied, 1000);  // the sequence does reach the limit
}

TEST(Admission, RefusesAtTheLimitAndAdmitsAgainAfterRelease) {
  ASSERT_EQ(ACTIVE_CONNECTIONS.load(), 0u);
  EXPECT_TRUE(try_admit_connection(2));
  EXPECT_TRUE(try_admit_connection(2));
  EXPECT_FALSE(try_admit_connection(2));
  EXPECT_EQ(ACTIVE_CONNECTIONS.load(), 2u);
  release_connection();
  EXPECT_TRUE(try_admit_connection(2));
  EXPECT_FALSE(try_admit_connection(0));
  release_connection();
  release_connection();
  EXPECT_EQ(ACTIVE_CONNECTIONS.load(), 0u);
}

}  // namespace
}  // namespace larkspire
