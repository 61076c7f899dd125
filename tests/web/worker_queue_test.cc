/*
 * Tests WorkerQueue, through which accepted connections reach worker threads, with a focus on
 * linger. In linger, a worker that has answered a request holds its kept-alive connection and
 * waits for the next input. linger returns true when input or the peer's close arrives. It returns
 * false when its limit passes, or when a pushed connection has no free worker to take it. Each
 * test builds real loopback connections with an AdmittedTcpPair and Connection::open, and runs
 * blocking calls on std::async threads. The tests end each connection with
 * finish(Connection::Linger::kNo).
 */
#include "web/worker_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "web/admission.h"
#include "web/socket_pair.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits far beyond any wait a test expects: a linger that runs into one
// means the rule under test failed, however loaded the machine.
constexpr auto LONG_LINGER = 60s;
// This is half of LONG_LINGER, so a wait shorter than it shows that linger ended for a reason
// other than reaching its limit.
constexpr auto FAILED_IF_LONGER = 30s;

// Kept-alive connections over real TCP on the loopback interface, each as a
// worker holds it after answering a request, with the client's end.
class WorkerQueueTest : public ::testing::Test {
 protected:
  struct Pair {
    Socket client;
    std::unique_ptr<Connection> connection;
  };

  void SetUp() override {
    shared_ = std::make_unique<SharedSettings>(Settings{});
    Result<Listener> listener = Listener::bind("127.0.0.1:0");
    ASSERT_TRUE(listener.is_ok());
    listener_ = std::move(listener).value();
    Result<std::unique_ptr<WorkerQueue>> queue = WorkerQueue::create();
    ASSERT_TRUE(queue.is_ok());
    queue_ = std::move(queue).value();
  }

  Pair connect() {
    testing::AdmittedTcpPair tcp(listener_);
    Pair pair{std::move(tcp.client), Connection::open(std::move(tcp.server), *shared_)};
    EXPECT_NE(pair.connection, nullptr);
    return pair;
  }

  // Lingers on another thread; the future holds the answer and how long it
  // took.
  std::future<std::pair<bool, Clock::duration>> linger_async(const Connection& connection,
                                                             std::chrono::nanoseconds limit) {
    // The connection is captured by reference, so the caller must keep it alive until the future's
    // get returns. Every test calls get before finish.
    return std::async(std::launch::async, [this, &connection, limit] {
      const auto start = Clock::now();
      const bool input = queue_->linger(connection, limit);
      return std::make_pair(input, Clock::now() - start);
    });
  }

  std::unique_ptr<SharedSettings> shared_;
  Listener listener_;
  std::unique_ptr<WorkerQueue> queue_;
};

TEST_F(WorkerQueueTest, NextRequestOrThePeersCloseEndsTheLingerWithInput) {
  struct Case {
    const char* guards;
    bool close_instead;
  };
  const Case cases[] = {
      {"the next request's first byte is served by the lingering worker", false},
      {"a peer that closes is served too (its worker logs the close)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    Pair pair = connect();
    auto lingering = linger_async(*pair.connection, LONG_LINGER);
    if (c.close_instead) {
      // Closing the client makes the server end readable at end of stream, and linger counts that
      // as input.
      pair.client.close();
    } else {
      ASSERT_TRUE(send_all(pair.client, "G", 1).ok());
    }
    const auto [input, waited] = lingering.get();
    EXPECT_TRUE(input);
    EXPECT_LT(waited, FAILED_IF_LONGER);
    pair.connection->finish(Connection::Linger::kNo);
  }
}

TEST_F(WorkerQueueTest, InputAlreadyThereIsServedAtOnce) {
  Pair pair = connect();
  ASSERT_TRUE(send_all(pair.client, "GET", 3).ok());
  EXPECT_TRUE(queue_->linger(*pair.connection, LONG_LINGER));
  pair.connection->finish(Connection::Linger::kNo);
}

TEST_F(WorkerQueueTest, SilentClientIsHandedOnWhenTheLimitPasses) {
  Pair pair = connect();
  const auto start = Clock::now();
  // With nothing sent, linger returns false only after its 100 ms limit, as the next check
  // confirms.
  EXPECT_FALSE(queue_->linger(*pair.connection, 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  pair.connection->finish(Connection::Linger::kNo);
}

// No thread is in take, so the pushed connection has no free worker. The lingering worker is
// expected to give up its wait and return false so it can take that connection.
TEST_F(WorkerQueueTest, ConnectionQueuedWithoutAFreeWorkerCallsTheLingeringWorkerAway) {
  Pair kept = connect();
  Pair other = connect();
  auto lingering = linger_async(*kept.connection, LONG_LINGER);
  // Whether the push comes before the linger starts or during it, the
  // lingering worker is needed for the queued connection.
  ASSERT_TRUE(queue_->push(std::move(other.connection)));
  const auto [input, waited] = lingering.get();
  EXPECT_FALSE(input);
  EXPECT_LT(waited, FAILED_IF_LONGER);
  std::unique_ptr<Connection> taken;
  // try_take does not wait, so the connection must still be in the queue when the linger ends.
  ASSERT_EQ(queue_->try_take(&taken), RecvStatus::kItem);
  taken->finish(Connection::Linger::kNo);
  kept.connection->finish(Connection::Linger::kNo);
}

TEST_F(WorkerQueueTest, NoLingerWhileAQueuedConnectionHasNoFreeWorker) {
  Pair kept = connect();
  Pair other = connect();
  ASSERT_TRUE(queue_->push(std::move(other.connection)));
  const auto start = Clock::now();
  // A connection is already queued with no free worker, so linger returns false at once instead of
  // waiting out its 60 s.
  EXPECT_FALSE(queue_->linger(*kept.connection, LONG_LINGER));
  EXPECT_LT(Clock::now() - start, FAILED_IF_LONGER);
  std::unique_ptr<Connection> taken;
  ASSERT_EQ(queue_->try_take(&taken), RecvStatus::kItem);
  taken->finish(Connection::Linger::kNo);
  // With the queue empty again, lingering is allowed.
  ASSERT_TRUE(send_all(kept.client, "G", 1).ok());
  // The byte was sent before linger starts, so the returned true also shows that input already
  // present counts at once.
  EXPECT_TRUE(queue_->linger(*kept.connection, LONG_LINGER));
  kept.connection->finish(Connection::Linger::kNo);
}

// A free worker takes the pushed connection, so the lingering worker is not disturbed.
TEST_F(WorkerQueueTest, FreeWorkerTakesTheQueuedConnectionAndTheLingeringOneStays) {
  Pair kept = connect();
  Pair other = connect();
  auto free_worker = std::async(std::launch::async, [this] {
    std::unique_ptr<Connection> taken;
    const RecvStatus status = queue_->take(60000ms, &taken);
    if (taken) taken->finish(Connection::Linger::kNo);
    return status;
  });
  while (queue_->free_workers() == 0) std::this_thread::sleep_for(1ms);
  auto lingering = linger_async(*kept.connection, LONG_LINGER);
  ASSERT_TRUE(queue_->push(std::move(other.connection)));
  EXPECT_EQ(free_worker.get(), RecvStatus::kItem);
  // Still lingering: the next request reaches it.
  ASSERT_TRUE(send_all(kept.client, "G", 1).ok());
  const auto [input, waited] = lingering.get();
  EXPECT_TRUE(input);
  kept.connection->finish(Connection::Linger::kNo);
}

TEST_F(WorkerQueueTest, ClosedQueueRefusesAndWorkersSeeTheEnd) {
  Pair pair = connect();
  queue_->close();
  EXPECT_FALSE(queue_->push(std::move(pair.connection)));  // dropped: its sockets close
  release_connection();                                    // the caller's admission
  std::unique_ptr<Connection> taken;
  // After close, take reports kClosed at once instead of waiting out its 10 ms and timing out.
  EXPECT_EQ(queue_->take(10ms, &taken), RecvStatus::kClosed);
  char byte;
  // A zero-byte read is end of stream: the refused connection's server socket has been closed.
  EXPECT_EQ(receive_some(pair.client, &byte, 1).bytes, 0u);
}

}  // namespace
}  // namespace larkspire
