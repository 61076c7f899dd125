#include "web/admission.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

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
