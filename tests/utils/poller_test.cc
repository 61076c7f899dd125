#include "utils/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>

namespace larkspire {
namespace {

using namespace std::chrono_literals;

// A connected pair of stream sockets: the poller watches `watched`, the
// test writes to `peer`.
struct Pair {
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      watched = Socket(fds[0]);
      peer = Socket(fds[1]);
    }
  }
  Socket watched;
  Socket peer;
};

Poller make_poller() {
  Result<Poller> poller = Poller::create();
  EXPECT_TRUE(poller.is_ok());
  return std::move(poller).value();
}

TEST(Poller, AReadySocketIsReportedOnceToOneWaiter) {
  Poller poller = make_poller();
  Pair pair;
  ASSERT_TRUE(poller.watch(pair.watched, 7).is_ok());
  // Two waiters, one report: the other waits out its time.
  auto first = std::async(std::launch::async, [&] { return poller.wait_one(2000ms); });
  auto second = std::async(std::launch::async, [&] { return poller.wait_one(2000ms); });
  ASSERT_TRUE(send_all(pair.peer, "x", 1).ok());
  const std::optional<uint64_t> a = first.get();
  const std::optional<uint64_t> b = second.get();
  EXPECT_EQ(a.has_value() + b.has_value(), 1);
  EXPECT_EQ(a.value_or(0) + b.value_or(0), 7u);
  // Still unread, but silent until watched again.
  EXPECT_EQ(poller.wait_one(50ms), std::nullopt);
}

TEST(Poller, WatchingAgainReportsUnderTheNewToken) {
  Poller poller = make_poller();
  Pair pair;
  ASSERT_TRUE(send_all(pair.peer, "x", 1).ok());
  ASSERT_TRUE(poller.watch(pair.watched, 1).is_ok());
  EXPECT_EQ(poller.wait_one(2000ms), 1u);
  // Reported before: armed again in place.
  ASSERT_TRUE(poller.watch(pair.watched, 2).is_ok());
  EXPECT_EQ(poller.wait_one(2000ms), 2u);
  // Forgotten: neither reported nor in the way of a new watch.
  poller.forget(pair.watched);
  EXPECT_EQ(poller.wait_one(50ms), std::nullopt);
  ASSERT_TRUE(poller.watch(pair.watched, 3).is_ok());
  EXPECT_EQ(poller.wait_one(2000ms), 3u);
}

TEST(Poller, PeerCloseIsReportedAndWakeEndsAWait) {
  Poller poller = make_poller();
  Pair pair;
  ASSERT_TRUE(poller.watch(pair.watched, 5).is_ok());
  EXPECT_EQ(poller.wait_one(50ms), std::nullopt);  // nothing yet
  pair.peer.close();
  EXPECT_EQ(poller.wait_one(2000ms), 5u);

  auto waiting = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<uint64_t> token = poller.wait_one(60000ms);
    return std::make_pair(token, std::chrono::steady_clock::now() - start);
  });
  poller.wake();
  const auto [token, waited] = waiting.get();
  EXPECT_EQ(token, std::nullopt);
  EXPECT_LT(waited, 30s);
}

}  // namespace
}  // namespace larkspire
