#include "web/waiting_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "web/socket_pair.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using Clock = WaitingSet::Clock;

// Connections over real TCP on the loopback interface, parked in a set
// whose poller the test waits on as a worker would.
class WaitingSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_unique<SharedSettings>(Settings{});
    Result<Listener> listener = Listener::bind("127.0.0.1:0");
    ASSERT_TRUE(listener.is_ok());
    listener_ = std::move(listener).value();
    Result<Poller> poller = Poller::create();
    ASSERT_TRUE(poller.is_ok());
    poller_ = std::move(poller).value();
    set_ = std::make_unique<WaitingSet>(poller_);
  }

  std::unique_ptr<Connection> connect(Socket* client) {
    testing::AdmittedTcpPair tcp(listener_);
    *client = std::move(tcp.client);
    return Connection::open(std::move(tcp.server), *shared_);
  }

  std::unique_ptr<SharedSettings> shared_;
  Listener listener_;
  Poller poller_;
  std::unique_ptr<WaitingSet> set_;
};

TEST_F(WaitingSetTest, ATokenIsGoodForOneWaitOnly) {
  Socket client;
  std::unique_ptr<Connection> connection = connect(&client);
  Connection* const raw = connection.get();
  const std::optional<uint64_t> first = set_->park(connection, Clock::time_point::max());
  ASSERT_TRUE(first);
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(set_->size(), 1u);
  ASSERT_TRUE(send_all(client, "a", 1).ok());
  ASSERT_EQ(poller_.wait_one(5000ms), first);
  connection = set_->take(*first, /*reported=*/true);
  ASSERT_EQ(connection.get(), raw);
  EXPECT_EQ(set_->take(*first, true), nullptr);  // taken already

  // Parked again, in the same slot: the old token no longer reaches it,
  // and the socket is reported under the new one.
  const std::optional<uint64_t> second = set_->park(connection, Clock::time_point::max());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(set_->take(*first, true), nullptr);
  ASSERT_EQ(poller_.wait_one(5000ms), second);  // the byte is still unread
  connection = set_->take(*second, true);
  EXPECT_EQ(connection.get(), raw);
  EXPECT_EQ(set_->size(), 0u);
  connection->finish(Connection::Linger::kNo);
}

TEST_F(WaitingSetTest, ExpiredWaitsAreTakenAndTheEarliestLeftReported) {
  const Clock::time_point now = Clock::now();
  std::vector<Socket> clients(4);
  std::vector<Connection*> due;
  const Clock::time_point expiries[] = {now - 1s, now + 1h, now, now + 2h};
  std::vector<uint64_t> tokens;
  for (size_t i = 0; i < 4; ++i) {
    std::unique_ptr<Connection> connection = connect(&clients[i]);
    if (expiries[i] <= now) due.push_back(connection.get());
    const std::optional<uint64_t> token = set_->park(connection, expiries[i]);
    ASSERT_TRUE(token);
    tokens.push_back(*token);
  }
  // One that left before its time leaves its entry behind: never taken.
  std::unique_ptr<Connection> left_early = set_->take(tokens[1], false);
  ASSERT_NE(left_early, nullptr);

  std::vector<std::unique_ptr<Connection>> expired;
  EXPECT_EQ(set_->take_expired(now, &expired), now + 2h);
  ASSERT_EQ(expired.size(), 2u);
  for (const auto& connection : expired) {
    EXPECT_NE(std::find(due.begin(), due.end(), connection.get()), due.end());
  }
  EXPECT_EQ(set_->size(), 1u);
  // An expired wait is forgotten by the poller: input on it is not reported.
  ASSERT_TRUE(send_all(clients[0], "a", 1).ok());
  EXPECT_EQ(poller_.wait_one(50ms), std::nullopt);

  std::vector<std::unique_ptr<Connection>> rest;
  set_->take_all(&rest);
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_EQ(set_->size(), 0u);
  for (auto& connection : expired) connection->finish(Connection::Linger::kNo);
  expired.clear();
  EXPECT_EQ(set_->take_expired(now + 3h, &expired), Clock::time_point::max());
  EXPECT_TRUE(expired.empty());
  for (auto& connection : rest) connection->finish(Connection::Linger::kNo);
  left_early->finish(Connection::Linger::kNo);
}

}  // namespace
}  // namespace larkspire
