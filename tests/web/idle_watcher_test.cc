/*
 * Tests IdleWatcher, which runs on its own thread. It holds admitted connections until input
 * arrives, then hands them to callers of take, acting as workers. Connections that stay silent
 * past the idle timeout get the 500 page and a log line. The fixture wires the watcher to settings
 * with one-unit timeouts, a log channel and a rate limiter, and uses a loopback listener to
 * produce real admitted TCP pairs. Each test compares the process-wide ACTIVE_CONNECTIONS against
 * a snapshot to check that every connection gives its admission back. park, take, free_workers and
 * close are exercised from the test thread while run loops.
 */
#include "web/idle_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "web/http_infra.h"
#include "web/socket_pair.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;

// A watcher on its own thread, with the queues it feeds, over real TCP
// connections on the loopback interface.
class IdleWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings settings;
    // The silent-connection test expects the 500 page no sooner than 1 s after admission, so both
    // timeouts are at their smallest here.
    settings.idle_timeout = 1;
    settings.timeout_incoming = 1;
    shared_ = std::make_unique<SharedSettings>(settings);
    // The watcher writes access-log lines into this channel. The receiving end is kept so that
    // tests can read them.
    auto [log_sender, log_receiver] = make_channel<std::string>();
    log_lines_ = log_receiver;
    context_.settings = shared_.get();
    context_.log_queue = log_sender;
    context_.rate_limiter = &limiter_;
    Result<std::unique_ptr<IdleWatcher>> created = IdleWatcher::create(context_);
    ASSERT_TRUE(created.is_ok());
    watcher_ = std::move(created).value();
    // run blocks until close is called. TearDown relies on that when it closes the watcher before
    // joining.
    thread_ = std::thread([this] { watcher_->run(); });
    // Port 0 lets the system pick a free port, and AdmittedTcpPair reads it back through
    // local_port.
    Result<Listener> listener = Listener::bind("127.0.0.1:0");
    ASSERT_TRUE(listener.is_ok());
    listener_ = std::move(listener).value();
    // ACTIVE_CONNECTIONS is shared by the whole process, so tests compare against this snapshot
    // rather than against zero.
    active_before_ = ACTIVE_CONNECTIONS.load();
  }

  void TearDown() override {
    // Both guards cover a SetUp that failed before the watcher or thread existed. The joinable
    // check also covers a test that has already joined the thread itself.
    if (watcher_) watcher_->close();
    if (thread_.joinable()) thread_.join();
  }

  // A client connection and its server side, admitted to the watcher as
  // the acceptor would.
  Socket connect_and_admit() {
    testing::AdmittedTcpPair tcp(listener_);
    // admit reports refusal as false, as it does after close.
    EXPECT_TRUE(watcher_->admit(tcp.server));
    (void)set_receive_timeout(tcp.client, 10000);
    return std::move(tcp.client);
  }

  // Everything until the server closes (or 10 s pass).
  static std::string read_until_close(const Socket& client) {
    std::string all;
    char piece[4096];
    for (;;) {
      const IoResult read = receive_some(client, piece, sizeof piece);
      // An error, including the receive timeout, and a zero-byte read at end of stream both stop
      // the read.
      if (!read.ok() || read.bytes == 0) return all;
      all.append(piece, read.bytes);
    }
  }

  std::unique_ptr<SharedSettings> shared_;
  RateLimiter limiter_{100};
  ConnectionContext context_;
  Receiver<std::string> log_lines_;
  
  std::unique_ptr<IdleWatcher> watcher_;
  std::thread thread_;
  Listener listener_;
  uint64_t active_before_ = 0;
};

TEST_F(IdleWatcherTest, SilentConnectionGetsThe500PageAtItsIdleTimeOut) {
  const auto admitted = std::chrono::steady_clock::now();
  const Socket client = connect_and_admit();
  EXPECT_EQ(read_until_close(client),
            error_page_response(500, "Internal Server Error", "Error Processing Request"));
  // The page must not come before the idle timeout has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - admitted, 1s);
  std::string line;
  ASSERT_EQ(log_lines_.recv_for(10s, &line), RecvStatus::kItem);
  EXPECT_NE(line.find("127.0.0.1 - - ["), std::string::npos) << line;
  // Nothing was read from the connection, so the request, referer and user-agent fields are all
  // "-", next to status 500.
  EXPECT_NE(line.find("] \"-\" 500 0 \"-\" \"-\""), std::string::npos) << line;
  // The timed-out connection has released its admission, and nothing is left waiting.
  EXPECT_EQ(ACTIVE_CONNECTIONS.load(), active_before_);
  EXPECT_EQ(watcher_->waiting(), 0u);
}

TEST_F(IdleWatcherTest, ConnectionWithInputGoesToTheWorkersUnread) {
  const Socket client = connect_and_admit();
  ASSERT_TRUE(send_all(client, "GET", 3).ok());
  std::unique_ptr<Connection> connection;
  // take waits up to 10 s for a connection that has input, as a worker does.
  ASSERT_EQ(watcher_->take(10000ms, &connection), RecvStatus::kItem);
  EXPECT_FALSE(connection->rate_refused());
  EXPECT_EQ(connection->request_number(), 0u);
  EXPECT_EQ(connection->reader.buffered(), "");  // the worker reads it
  EXPECT_EQ(connection->client, "127.0.0.1");
  EXPECT_EQ(watcher_->waiting(), 0u);
  EXPECT_EQ(ACTIVE_CONNECTIONS.load(), active_before_ + 1);  // still admitted
  // finish gives the admission back, which brings the counter to the snapshot again.
  connection->finish();
  EXPECT_EQ(ACTIVE_CONNECTIONS.load(), active_before_);
}

TEST_F(IdleWatcherTest, ParkedConnectionWaitsAgainFromTheEndOfItsRequest) {
  const Socket client = connect_and_admit();
  ASSERT_TRUE(send_all(client, "x", 1).ok());
  std::unique_ptr<Connection> connection;
  ASSERT_EQ(watcher_->take(10000ms, &connection), RecvStatus::kItem);
  // fill reads the byte and consume(1) drops it, so the connection looks like one whose first
  // request has been answered.
  ASSERT_TRUE(connection->reader.fill().ok());
  connection->reader.consume(1);
  // A free worker waits while the client is silent: the head deadline runs.
  std::unique_ptr<Connection> next;
  // The worker blocks in take on its own thread. The loop waits until it is counted as free, so
  // the connection is parked while a worker is idle.
  auto worker = std::async(std::launch::async, [&] { return watcher_->take(10000ms, &next); });
  while (watcher_->free_workers() == 0) std::this_thread::sleep_for(1ms);
  connection->begin_wait(&limiter_);  // as a worker does after answering
  const auto wait_start = connection->wait_start();
  watcher_->park(std::move(connection));
  EXPECT_EQ(watcher_->waiting(), 1u);
  // The client stays silent for 200 ms while the free worker waits.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(send_all(client, "y", 1).ok());
  ASSERT_EQ(worker.get(), RecvStatus::kItem);
  // The request number counts requests on the connection, so the second request is 1.
  EXPECT_EQ(next->request_number(), 1u);
  EXPECT_EQ(next->wait_start(), wait_start);  // the head deadline ran on
  next->finish();
}

// In contrast to the test above, no worker is in take while the connection waits. wait_start is
// expected to move forward by the time the input sat unclaimed.
TEST_F(IdleWatcherTest, HeadDeadlineStandsStillWhileEveryWorkerIsBusy) {
  const Socket client = connect_and_admit();
  ASSERT_TRUE(send_all(client, "x", 1).ok());
  std::unique_ptr<Connection> connection;
  ASSERT_EQ(watcher_->take(10000ms, &connection), RecvStatus::kItem);  // the one worker
  ASSERT_TRUE(connection->reader.fill().ok());
  connection->reader.consume(1);
  connection->begin_wait(&limiter_);
  const auto wait_start = connection->wait_start();
  watcher_->park(std::move(connection));
  // The next request comes at once, but the worker is busy elsewhere for
  // a while before it takes it.
  ASSERT_TRUE(send_all(client, "y", 1).ok());
  // No one calls take during these 300 ms, although the byte has already arrived.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(watcher_->take(10000ms, &connection), RecvStatus::kItem);
  // The new wait_start is at least 300 ms after the parked one, so the busy time is not charged
  // against the head deadline.
  EXPECT_GE(connection->wait_start() - wait_start, 300ms);
  connection->finish();
}

TEST_F(IdleWatcherTest, RateRefusalGoesToTheWorkersWithoutWaitingForInput) {
  RateLimiter strict(0);
  // The swap happens after create. The test expects the watcher to consult this limiter when the
  // connection is admitted.
  context_.rate_limiter = &strict;
  PeerAddress loopback;
  loopback.octets = {127, 0, 0, 1};
  ASSERT_TRUE(strict.check_rate(address_hash(loopback)));  // the one request allowed
  const Socket client = connect_and_admit();
  std::unique_ptr<Connection> connection;
  // No byte was sent, yet take returns the connection, marked as refused.
  ASSERT_EQ(watcher_->take(10000ms, &connection), RecvStatus::kItem);
  EXPECT_TRUE(connection->rate_refused());
  connection->finish();
}

TEST_F(IdleWatcherTest, ClosingEndsWaitingConnectionsWithoutAnAnswer) {
  const Socket client = connect_and_admit();
  watcher_->close();
  thread_.join();
  // The watcher closes waiting connections without writing a page to them, so the client reads an
  // empty stream.
  EXPECT_EQ(read_until_close(client), "");
  EXPECT_EQ(ACTIVE_CONNECTIONS.load(), active_before_);
  Socket late;
  // A default Socket is enough, because admit refuses every connection once the watcher is closed.
  EXPECT_FALSE(watcher_->admit(late));
  std::string line;
  EXPECT_EQ(log_lines_.try_recv(&line), RecvStatus::kTimeout);  // nothing logged
}

}  // namespace
}  // namespace larkspire
