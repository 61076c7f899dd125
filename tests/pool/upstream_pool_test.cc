/*
 * Exercises UpstreamPool: creating a pool opens one connection at once, address text is parsed
 * with a fallback address, the connect timeout has a floor, connections are lent, released or
 * discarded, busy callers wait and time out, idle connections expire or are reaped by a named
 * thread, and hand-backs race with waiters and shutdown. Each test builds its own FakeUpstream and
 * pool with an unset stop flag. The exchange helper reads a whole response so a released socket
 * holds no leftover bytes. The /proc helpers and wait_for_waiting_callers poll for state that
 * other threads change.
 */
#include "pool/upstream_pool.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/fake_upstream.h"
#include "utils/process_state.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::UpstreamReply;
using Clock = std::chrono::steady_clock;

// A new flag for each pool, so setting it in one test never stops another test's pool.
UpstreamPool::StopFlag fresh_stop() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Sends a minimal request on a lent connection and reads the whole answer
// (framed by Content-Length), as a pooled request would.
void exchange(const Socket& socket) {
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(send_all(socket, request.data(), request.size()).ok());
  // A receive timeout makes a stalled fake server fail the read below rather than hang the test.
  ASSERT_TRUE(set_receive_timeout(socket, 5000).is_ok());
  std::string got;
  char piece[4096];
  for (;;) {
    // Once the head is complete, the body length is parsed. Offset 16 skips "Content-Length: ".
    // With the head ending at 40 and a length of 12, the loop returns once 40 + 4 + 12 = 56 bytes
    // are held.
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos);
      const size_t length = std::stoul(got.substr(at + 16));
      if (got.size() >= head_end + 4 + length) return;
    }
    const IoResult read = receive_some(socket, piece, sizeof piece);
    ASSERT_TRUE(read.ok());
    // Zero bytes means the server closed before the full answer arrived.
    ASSERT_GT(read.bytes, 0u);
    got.append(piece, read.bytes);
  }
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // On Linux each entry under /proc/self/task is one thread, and its comm file holds the thread's
  // name. If the directory cannot be opened, the list is empty and has_thread reports false.
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool has_thread(std::string_view name) {
  for (const std::string& n : thread_names()) {
    if (n == name) return true;
  }
  return false;
}

TEST(UpstreamPoolCreate, OpensTheFirstConnectionAtOnce) {
  FakeUpstream upstream;
  auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop());
  // create connected synchronously, so the connection is already counted as idle.
  EXPECT_EQ(pool->live_count(), 1u);
  EXPECT_EQ(pool->idle_count(), 1u);
  EXPECT_EQ(pool->lent_count(), 0u);
  EXPECT_EQ(pool->address_text(), upstream.address());
  EXPECT_EQ(pool->socket_address().to_string(), upstream.address());
  // The first acquire lends that connection instead of opening another.
  Result<Socket> socket = pool->acquire();
  ASSERT_TRUE(socket.is_ok()) << socket.error();
  EXPECT_EQ(pool->lent_count(), 1u);
  // The fake server may record the accept after acquire returns, so the count is awaited.
  ASSERT_TRUE(upstream.wait_for_connections(1));
  EXPECT_EQ(upstream.connection_count(), 1u);
}

TEST(UpstreamPoolCreate, UnreachableServerLeavesThePoolEmptyWithoutError) {
  // A refused connection at creation is not counted as a start-up error. Only bad address text is,
  // as AddressRules shows.
  const uint64_t errors = STARTUP_ERRORS.load();
  const std::string address = "127.0.0.1:" + std::to_string(FakeUpstream::refused_port());
  auto pool = UpstreamPool::create(address, 5, fresh_stop());
  EXPECT_EQ(pool->live_count(), 0u);
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(STARTUP_ERRORS.load(), errors);
  Result<Socket> socket = pool->acquire();
  ASSERT_FALSE(socket.is_ok());
  EXPECT_EQ(socket.error(), "Cannot connect to LLM at " + address);
  EXPECT_EQ(pool->live_count(), 0u);
}

TEST(UpstreamPoolCreate, SetStopFlagOpensNothing) {
  FakeUpstream upstream;
  auto stop = fresh_stop();
  stop->store(true);
  auto pool = UpstreamPool::create(upstream.address(), 5, stop);
  EXPECT_EQ(pool->live_count(), 0u);
  // Leaves time for any background connect to reach the server before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(upstream.connection_count(), 0u);
  EXPECT_EQ(pool->acquire().error(), "Pool is shutting down");
}

TEST(UpstreamPoolCreate, AddressRules) {
  struct Case {
    const char* text;
    const char* used;  // the socket address the pool connects to
    bool counted;      // a start-up error is counted
  };
  const Case cases[] = {
      {"127.0.0.1:5005", "127.0.0.1:5005", false},
      {"[::1]:5005", "[::1]:5005", false},          // IPv6 in brackets
      {"localhost:5005", "127.0.0.1:9999", true},   // host names are not resolved
      {"::1:5005", "127.0.0.1:9999", true},         // IPv6 without brackets
      {"127.0.0.1:70000", "127.0.0.1:9999", true},  // port out of range
      {"127.0.0.1", "127.0.0.1:9999", true},        // no port
      {" 127.0.0.1:5005", "127.0.0.1:9999", true},  // nothing around the address
  };
  auto stop = fresh_stop();
  // With the stop flag set, only address parsing runs and nothing touches the network.
  stop->store(true);  // no connection attempts
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uint64_t errors = STARTUP_ERRORS.load();
    auto pool = UpstreamPool::create(c.text, 5, stop);
    EXPECT_EQ(pool->socket_address().to_string(), c.used);
    EXPECT_EQ(pool->address_text(), c.text);  // messages keep the configured text
    // The counter is shared by the process, so each case compares the difference against its own
    // snapshot.
    EXPECT_EQ(STARTUP_ERRORS.load() - errors, c.counted ? 1u : 0u);
  }
}

TEST(UpstreamPoolCreate, ConnectTimeoutHasAFloorOfFiveSeconds) {
  auto stop = fresh_stop();
  stop->store(true);
  // Timeouts of 0 and 4 seconds are raised to 5. A timeout of 60 is kept.
  EXPECT_EQ(UpstreamPool::create("127.0.0.1:1", 0, stop)->connect_timeout(), 5s);
  EXPECT_EQ(UpstreamPool::create("127.0.0.1:1", 4, stop)->connect_timeout(), 5s);
  EXPECT_EQ(UpstreamPool::create("127.0.0.1:1", 60, stop)->connect_timeout(), 60s);
}

TEST(UpstreamPoolLending, ReleasedConnectionIsLentAgain) {
  FakeUpstream upstream;
  const std::string body = testing::completion_json("x");
  upstream.set_default(UpstreamReply::json(body, testing::Framing::kContentLength, true));
  auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop());
  for (int i = 0; i < 3; ++i) {
    Result<Socket> socket = pool->acquire();
    ASSERT_TRUE(socket.is_ok()) << socket.error();
    exchange(socket.value());
    pool->release(std::move(socket).value());
    EXPECT_EQ(pool->idle_count(), 1u);
    EXPECT_EQ(pool->lent_count(), 0u);
  }
  // All three rounds used one server connection, so each release put it back as idle.
  EXPECT_EQ(upstream.connection_count(), 1u);
  EXPECT_EQ(pool->live_count(), 1u);
}

TEST(UpstreamPoolLending, ConnectionClosedByTheServerIsReplacedAtTheNextAcquire) {
  FakeUpstream upstream;  // answers and then closes the connection
  auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop());
  Result<Socket> first = pool->acquire();
  ASSERT_TRUE(first.is_ok());
  exchange(first.value());
  // Index 0 is the first connection the fake server accepted. It is closed by the server before
  // the release.
  ASSERT_TRUE(upstream.wait_for_close(0));
  // The peek sees only the end of the stream: the connection goes back.
  pool->release(std::move(first).value());
  EXPECT_EQ(pool->idle_count(), 1u);

  // acquire finds the idle connection dead and opens a replacement. Live stays 1 while the server
  // has seen 2 connections.
  Result<Socket> second = pool->acquire();
  ASSERT_TRUE(second.is_ok()) << second.error();
  EXPECT_TRUE(upstream.wait_for_connections(2));
  EXPECT_EQ(pool->live_count(), 1u);
  EXPECT_EQ(pool->lent_count(), 1u);
}

TEST(UpstreamPoolLending, BytesBeyondTheResponseCloseTheConnectionOnRelease) {
  FakeUpstream upstream;
  UpstreamReply reply = UpstreamReply::json("{}", testing::Framing::kContentLength, true);
  // Appends bytes after the body in the last reply step, so data remains beyond the response.
  reply.steps.back().bytes += "stray";
  upstream.push(std::move(reply));
  auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop());
  Result<Socket> socket = pool->acquire();
  ASSERT_TRUE(socket.is_ok());
  // Read the head and body, leaving the stray bytes unread.
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(send_all(socket.value(), request.data(), request.size()).ok());
  // Release only once the answer is waiting, however slowly it comes.
  const Clock::time_point deadline = Clock::now() + 10s;
  // Polls for up to 10 seconds, so release runs only once unread input is really waiting.
  while (!has_pending_input(socket.value()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(has_pending_input(socket.value()));
  pool->release(std::move(socket).value());
  // Because unread input was waiting, release closed the connection instead of keeping it.
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(pool->live_count(), 0u);
  EXPECT_TRUE(upstream.wait_for_close(0));
}

TEST(UpstreamPoolLending, DiscardClosesTheConnection) {
  FakeUpstream upstream;
  auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop());
  Result<Socket> socket = pool->acquire();
  ASSERT_TRUE(socket.is_ok());
  pool->discard(std::move(socket).value());
  EXPECT_EQ(pool->live_count(), 0u);
  EXPECT_EQ(pool->lent_count(), 0u);
  EXPECT_TRUE(upstream.wait_for_close(0));
  // The next caller connects anew.
  ASSERT_TRUE(pool->acquire().is_ok());
  EXPECT_TRUE(upstream.wait_for_connections(2));
}

// The only connection is held, so the second acquire waits and then fails. The 4900 ms bound
// allows 100 ms of slack under the 5-second timeout given to create.
TEST(UpstreamPoolBusy, SecondCallerFailsAfterTheWait) {
  FakeUpstream upstream;
  auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop());
  Result<Socket> held = pool->acquire();
  ASSERT_TRUE(held.is_ok());
  const Clock::time_point start = Clock::now();
  Result<Socket> second = pool->acquire();
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(second.is_ok());
  EXPECT_EQ(second.error(),
            "All 1 pooled connections busy for " + upstream.address() + ". Timed out.");
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 30s);
}

TEST(UpstreamPoolIdle, ConnectionPastTheIdleLimitIsNeverLent) {
  FakeUpstream upstream;
  PoolTimings timings;
  // With a 300 ms limit, the 400 ms sleep leaves the first connection expired when acquire runs.
  timings.idle_limit = 300ms;
  auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop(), timings);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(pool->acquire().is_ok());
  EXPECT_TRUE(upstream.wait_for_close(0));  // the old one was closed
  EXPECT_TRUE(upstream.wait_for_connections(2));
  EXPECT_EQ(pool->live_count(), 1u);
}

TEST(UpstreamPoolIdle, ReaperClosesExpiredConnections) {
  FakeUpstream upstream;
  PoolTimings timings;
  timings.idle_limit = 200ms;
  // With a 200 ms limit checked every 100 ms, the reaper should close the only connection within
  // about 300 ms.
  timings.reaper_period = 100ms;
  auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop(), timings);
  ASSERT_TRUE(start_reaper(pool).is_ok());
  EXPECT_TRUE(upstream.wait_for_close(0));
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(pool->live_count(), 0u);
  // Stops the reaper thread before the pool and the fake server go out of scope.
  pool->shutdown();
}

TEST(UpstreamPoolIdle, ReaperKeepsFreshConnections) {
  FakeUpstream upstream;
  auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop());
  // Default timings: a connection that was just opened is not expired, so nothing is reaped.
  EXPECT_EQ(pool->reap_idle(), 0u);
  EXPECT_EQ(pool->idle_count(), 1u);
}

TEST(UpstreamPoolReaper, ThreadIsNamedAfterTheAddressAndEndsAtShutdown) {
  // Each ':' in the address becomes '_' in the thread name, including the ones inside brackets.
  EXPECT_EQ(reaper_thread_name("127.0.0.1:5005"), "pool-reaper-127.0.0.1_5005");
  EXPECT_EQ(reaper_thread_name("[::1]:80"), "pool-reaper-[__1]_80");

  FakeUpstream upstream;
  auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop());
  ASSERT_TRUE(start_reaper(pool).is_ok());
  // The system keeps the first 15 bytes of a thread name.
  const std::string shown = reaper_thread_name(pool->address_text()).substr(0, 15);
  // Polls up to 500 × 20 ms = 10 seconds for the thread to appear or vanish.
  const auto appears = [&](bool wanted) {
    for (int i = 0; i < 500; ++i) {
      if (has_thread(shown) == wanted) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(appears(true));
  pool->shutdown();
  EXPECT_TRUE(appears(false));  // woken at once, not after its period
}

// Waits until `pool` has `n` callers waiting for the busy connection.
bool wait_for_waiting_callers(const UpstreamPool& pool, uint64_t n) {
  // Gives a waiter up to 10 seconds to queue, polling every 5 ms.
  const Clock::time_point deadline = Clock::now() + 10s;
  while (pool.waiting_count() < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(UpstreamPoolHandBack, Table) {
  // One connection is held; it is handed back (and the pool perhaps shut
  // down) in the order given, while a second caller may wait for it.
  enum class Step { kRelease, kDiscard, kShutdown };
  struct Case {
    const char* what;
    bool waiter;               // a second caller waits before the steps
    std::vector<Step> steps;   // in order
    const char* waiter_error;  // the waiter's error; nullptr: it gets a connection
    uint64_t live;             // afterwards
    size_t idle;
    size_t connections;  // opened in all
    bool first_closed;   // the held connection was closed
    bool stopped;        // acquire() now fails with "Pool is shutting down"
  };
  // Each case starts from one held connection. waiter_error is nullptr when the waiter should get
  // a connection. connections counts every connection the fake server accepted.
  const Case cases[] = {
      {"released, then shut down: the idle connection is closed",
       false,
       {Step::kRelease, Step::kShutdown},
       nullptr,
       0,
       0,
       1,
       true,
       true},
      {"shut down, then released: the connection is closed on release",
       false,
       {Step::kShutdown, Step::kRelease},
       nullptr,
       0,
       0,
       1,
       true,
       true},
      {"a waiting caller gets the released connection itself",
       true,
       {Step::kRelease},
       nullptr,
       1,
       0,
       1,
       false,
       false},
      {"a waiting caller connects anew once the held one is discarded",
       true,
       {Step::kDiscard},
       nullptr,
       1,
       0,
       2,
       true,
       false},
      {"a waiting caller gives up when the pool stops, and opens nothing",
       true,
       {Step::kShutdown, Step::kRelease},
       "Pool is shutting down",
       0,
       0,
       1,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream;
    auto pool = UpstreamPool::create(upstream.address(), 5, fresh_stop());
    Result<Socket> held = pool->acquire();
    ASSERT_TRUE(held.is_ok());
    std::future<Result<Socket>> waiter;
    if (c.waiter) {
      // The lambda captures pool by reference. The future is consumed by get() later in the same
      // iteration, while pool is still alive.
      waiter = std::async(std::launch::async, [&] { return pool->acquire(); });
      // The hand-back must find the caller already waiting.
      ASSERT_TRUE(wait_for_waiting_callers(*pool, 1));
    }
    for (const Step step : c.steps) {
      switch (step) {
        case Step::kRelease:
          // Each case hands back held at most once, so moving its value out is never repeated.
          pool->release(std::move(held).value());
          break;
        case Step::kDiscard:
          pool->discard(std::move(held).value());
          break;
        case Step::kShutdown:
          pool->shutdown();
          break;
      }
    }
    if (c.waiter) {
      const Result<Socket> got = waiter.get();
      if (c.waiter_error == nullptr) {
        EXPECT_TRUE(got.is_ok()) << got.error();
        EXPECT_EQ(pool->lent_count(), 1u);
      } else {
        ASSERT_FALSE(got.is_ok());
        EXPECT_EQ(got.error(), c.waiter_error);
      }
      EXPECT_EQ(pool->waiting_count(), 0u);
    }
    EXPECT_EQ(pool->live_count(), c.live);
    EXPECT_EQ(pool->idle_count(), c.idle);
    // A second connection is opened by the waiter, and the fake server may record it late, so it
    // is awaited before counting.
    if (c.connections > 1) {
      EXPECT_TRUE(upstream.wait_for_connections(c.connections));
    }
    EXPECT_EQ(upstream.connection_count(), c.connections);
    if (c.first_closed) {
      EXPECT_TRUE(upstream.wait_for_close(0));
    }
    if (c.stopped) {
      // After shutdown, every later acquire fails with this error, whatever happened to the held
      // connection.
      EXPECT_EQ(pool->acquire().error(), "Pool is shutting down");
    }
  }
}

}  // namespace
}  // namespace larkspire
