// Request reading, limits, routing, admission and the access log, against
// the real server over real sockets.
#include <memory>
#include <thread>
#include <vector>

#include "e2e/server_fixture.h"

namespace larkspire::testing {
namespace {

// A request head of exactly `size` bytes: request line, one padding header
// and the blank line.
std::string head_of_size(size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

class HttpTest : public ServerFixture {
 protected:
  void SetUp() override {
    dir_.write_file("html/index.html", "<h1>index</h1>");
    ASSERT_TRUE(start(extra_config()));
  }
  virtual std::string extra_config() const { return ""; }
};

TEST_F(HttpTest, UnroutedPathGetsTheExact404Page) {
  TestClient client(port_);
  ASSERT_TRUE(client.send(get_request("/nowhere", "", "PUT")));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head + response->body,
            expected_error_page(404, "Not Found", "Resource Not Found"));
  EXPECT_EQ(response->body,
            "<html>\n<head><title>404</title></head>\n<body bgcolor=\"white\">\n"
            "<center><h1>404 Resource Not Found</h1></center>\n<hr><center>orvane</center>\n"
            "</body>\n</html>");
}

TEST_F(HttpTest, MalformedHeadsGet400AndTheConnectionCloses) {
  struct Case {
    const char* head;
    const char* message;
  };
  const Case cases[] = {
      {"GET /\r\n\r\n", "Malformed Request Line"},           // two tokens only
      {"\r\n", "Malformed Request Line"},                    // nothing but the blank line
      {"  \t \r\n", "Malformed Request Line"},               // a blank line of whitespace
      {"GET\r\nHost: x\r\n\r\n", "Malformed Request Line"},  // one token
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    TestClient client(port_);
    ASSERT_TRUE(client.send(c.head));
    EXPECT_EQ(client.read_until_close(), expected_error_page(400, "Bad Request", c.message));
  }
  EXPECT_TRUE(wait_for_log_line({"\"-\" 400 0"}));
}

TEST_F(HttpTest, HeadSizeLimit) {
  struct Case {
    const char* guards;
    size_t size;
    int status;
  };
  const Case cases[] = {
      {"a head of exactly the limit is served", 1024, 200},
      {"one byte over the limit gets 431", 1025, 431},
      // Far more than the server reads: the unread rest must not turn the
      // close into a reset that destroys the answer on its way.
      {"a huge head still receives its 431", 200 * 1024, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guards);
    TestClient client(port_);
    ASSERT_TRUE(client.send(head_of_size(c.size)));
    if (c.status == 200) {
      const auto response = client.read_response();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "<h1>index</h1>");
    } else {
      EXPECT_EQ(client.read_until_close(),
                expected_error_page(431, "Header Too Large", "Error Processing Request"));
    }
  }
  EXPECT_TRUE(wait_for_log_line({"\"-\" 431 0 \"-\" \"-\""}));
}

TEST_F(HttpTest, SilentClientGets500AfterIdleTimeout) {
  TestClient client(port_);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read_until_close(),
            expected_error_page(500, "Internal Server Error", "Error Processing Request"));
  // A client that sends nothing at all waits for the idle time-out (2 s),
  // not for the 1-second head deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_TRUE(wait_for_log_line({"\"-\" 500 0"}));
}

TEST_F(HttpTest, InvalidUtf8HeaderLineGets500) {
  TestClient client(port_);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nX-Bad: \xC3\x28\r\n\r\n"));
  EXPECT_EQ(client.read_until_close(),
            expected_error_page(500, "Internal Server Error", "Error Processing Request"));
}

TEST_F(HttpTest, LowerCaseGetIs404AndKeepsTheConnection) {
  TestClient client(port_);
  ASSERT_TRUE(client.send(get_request("/", "", "get")));
  const auto first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(first->header("Connection"), "close");  // every error page says so
  ASSERT_TRUE(client.send(get_request("/")));
  const auto second = client.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

TEST_F(HttpTest, UnroutedRequestWithBodyClosesTheConnection) {
  // The body is never read; the connection must not take it for a request.
  TestClient client(port_);
  ASSERT_TRUE(client.send(get_request("/v1/chat", "Content-Length: 18\r\n", "POST") +
                          "GET / HTTP/1.1\r\n\r\n"));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(client.read_until_close(), "");
}

TEST_F(HttpTest, StaticRequestWithBodyClosesTheConnection) {
  // The static files never read a body; left on the connection, it would be
  // answered as a request of its own.
  TestClient client(port_);
  ASSERT_TRUE(client.send(get_request("/", "Content-Length: 18\r\n") + "GET / HTTP/1.1\r\n\r\n"));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(client.read_until_close(), "");
}

TEST_F(HttpTest, ChatRouteReachesTheChatEndpoint) {
  // The endpoint itself is tested in tests/api_handler; its answer to an
  // object without messages shows the route was taken.
  const std::string body =
      "{\"error\": {\"message\": \"Missing or invalid 'messages' array in "
      "request body\"}}";
  for (const char* method : {"POST", "post"}) {
    SCOPED_TRACE(method);
    TestClient client(port_);
    ASSERT_TRUE(client.send(get_request("/v1/chat/completions?x=1",
                                        "Content-Length: 2\r\nConnection: close\r\n", method) +
                            "{}"));
    EXPECT_EQ(client.read_until_close(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
}

TEST_F(HttpTest, KeepAliveServesTwoRequestsOnOneConnection) {
  TestClient client(port_);
  // Both requests sent at once: the second waits in the reader's buffer.
  ASSERT_TRUE(client.send(get_request("/") + get_request("/index.html")));
  for (int i = 0; i < 2; ++i) {
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(response->header("Connection"));
    EXPECT_EQ(response->body, "<h1>index</h1>");
  }
  ASSERT_TRUE(client.send(get_request("/")));
  const auto third = client.read_response();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
}

TEST_F(HttpTest, ConnectionCloseIsHonoured) {
  TestClient client(port_);
  ASSERT_TRUE(client.send(get_request("/", "Connection: close\r\n")));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_EQ(client.read_until_close(), "");
}

TEST_F(HttpTest, AccessLogLinesCarryRequestStatusAndBytes) {
  {
    TestClient client(port_);
    ASSERT_TRUE(client.send(
        get_request("/index.html", "Referer: http://example/\r\nUser-Agent: probe/1\r\n")));
    ASSERT_TRUE(client.read_response());
  }  // closing the kept-alive connection is logged as 499
  const auto line = wait_for_log_line({"GET /index.html HTTP/1.1"});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("127.0.0.1 - - ["), std::string::npos) << *line;
  EXPECT_NE(line->find("] \"GET /index.html HTTP/1.1\" 200 14 \"http://example/\" \"probe/1\""),
            std::string::npos)
      << *line;
  EXPECT_TRUE(wait_for_log_line({"127.0.0.1 - - [", "] \"-\" 499 0 \"-\" \"-\""}));
}

TEST_F(HttpTest, ClientClosingMidHeadIsLogged499WithNothingWritten) {
  TestClient client(port_);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  client.close();
  EXPECT_TRUE(wait_for_log_line({"\"-\" 499 0"}));
}

// The head deadline alone decides: 1 second for the first head, while a
// silent read would wait a minute for the socket's time-out. Clients pause
// 300 ms at most between sends and the late head comes 2 seconds after the
// deadline, so no load on the machine can make another rule answer.
class HeadDeadlineTest : public HttpTest {
  std::string extra_config() const override {
    return "[safety]\ntimeout_incoming_secs = 1\n[performance]\nidle_timeout_secs = 60\n";
  }
};

TEST_F(HeadDeadlineTest, TricklingClientGets408) {
  TestClient client(port_, 30s);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
  // One header line every 300 ms, never a blank line: past the deadline
  // after a few lines.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(300ms);
    if (!client.send("X-Slow: " + std::to_string(i) + "\r\n")) break;
  }
  EXPECT_EQ(client.read_until_close(),
            expected_error_page(408, "Request Timeout", "Error Processing Request"));
  EXPECT_TRUE(wait_for_log_line({"\"-\" 408 0"}));
}

TEST_F(HeadDeadlineTest, ClientTricklingBytesOfOneLineGets408) {
  // One byte every 300 ms and never a line end.
  TestClient client(port_, 30s);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nX-Slow: "));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(300ms);
    if (!client.send("s")) break;
  }
  EXPECT_EQ(client.read_until_close(),
            expected_error_page(408, "Request Timeout", "Error Processing Request"));
}

TEST_F(HeadDeadlineTest, WholeHeadArrivingAfterTheDeadlineGets408) {
  // The deadline runs from the start of the wait, not from the first byte:
  // the request line is taken, and the line boundary after it is past it.
  TestClient client(port_, 30s);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(client.send(get_request("/")));
  EXPECT_EQ(client.read_until_close(),
            expected_error_page(408, "Request Timeout", "Error Processing Request"));
}

TEST_F(HeadDeadlineTest, ClientStoppingMidHeadGets408AtTheDeadline) {
  // A read that waits for the rest of a head ends when the deadline passes,
  // not when the socket's minute-long receive time-out does (the client
  // would then get the 500 page after a minute).
  for (const char* start : {"G", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(start);
    TestClient client(port_, 30s);
    ASSERT_TRUE(client.send(start));
    EXPECT_EQ(client.read_until_close(),
              expected_error_page(408, "Request Timeout", "Error Processing Request"));
  }
}

class RateLimitTest : public HttpTest {
  std::string extra_config() const override { return "[safety]\nrate_limit_per_ip = 10\n"; }
};

TEST_F(RateLimitTest, EleventhRequestWithinASecondGets429) {
  TestClient client(port_);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.send(get_request("/")));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << "request " << i;
  }
  ASSERT_TRUE(client.send(get_request("/")));
  const std::string answer = client.read_until_close();
  // Another connection from the same address is counted in the same window.
  TestClient second(port_);
  ASSERT_TRUE(second.send(get_request("/")));
  const std::string second_answer = second.read_until_close();
  // Every request was counted after `started` and before its answer came
  // back, so when both answers are back within a second, all twelve fell
  // into one window and only 429 is right. Otherwise the window may have
  // ended (the window rule itself is tested with an injected clock).
  if (std::chrono::steady_clock::now() - started >= 1s) {
    GTEST_SKIP() << "too slow to stay within one rate window";
  }
  EXPECT_EQ(answer, expected_error_page(429, "Too Many Requests", "Slow down"));
  EXPECT_EQ(second_answer, expected_error_page(429, "Too Many Requests", "Slow down"));
  EXPECT_TRUE(wait_for_log_line({"\"-\" 429 0 \"-\" \"-\""}));

  // After more than a second unseen, a new window starts.
  std::this_thread::sleep_for(1500ms);
  TestClient later(port_);
  ASSERT_TRUE(later.send(get_request("/")));
  const auto response = later.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

class ConnectionLimitTest : public HttpTest {
  std::string extra_config() const override {
    return "[safety]\nmax_active_connections = 2\n[performance]\nidle_timeout_secs = 5\n";
  }
};

TEST_F(ConnectionLimitTest, ThirdConnectionIsClosedWithoutAByte) {
  TestClient first(port_), second(port_);
  ASSERT_TRUE(first.connected() && second.connected());
  // Both are admitted before the third is accepted (the backlog is served
  // in order), and both stay silent.
  TestClient third(port_);
  ASSERT_TRUE(third.connected());
  EXPECT_TRUE(third.closed_without_bytes());

  // Once one admitted client is done, a new connection is served again.
  ASSERT_TRUE(first.send(get_request("/", "Connection: close\r\n")));
  ASSERT_TRUE(first.read_response());
  EXPECT_EQ(first.read_until_close(), "");
  std::optional<HttpResponse> served;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    TestClient fourth(port_);
    if (fourth.send(get_request("/"))) served = fourth.read_response();
    if (!served) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

// Two workers, the shipped idle time-out of a minute, a 3-second head
// deadline.
class IdleClientsTest : public HttpTest {
  std::string extra_config() const override {
    return "[safety]\ntimeout_incoming_secs = 3\n"
           "[performance]\nworker_threads = 2\nidle_timeout_secs = 60\n";
  }
};

TEST_F(IdleClientsTest, IdleAndStalledClientsDoNotDelayANewClient) {
  // Each of these once held a worker until the idle time-out: twenty that
  // never send, two that send one byte of a head and stop.
  std::vector<std::unique_ptr<TestClient>> idle, stalled;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<TestClient>(port_, 90s));
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<TestClient>(port_, 90s));
    ASSERT_TRUE(stalled.back()->send("G"));
  }
  TestClient client(port_, 90s);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send(get_request("/")));
  const auto response = client.read_response();
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // At worst the two stalled clients hold both workers until their head
  // deadline (3 s). The fault shows as the idle time-out (60 s); half of it
  // leaves a loaded machine seconds to spare.
  EXPECT_LT(waited, 30s);
  for (auto& one : stalled) {
    EXPECT_EQ(one->read_until_close(),
              expected_error_page(408, "Request Timeout", "Error Processing Request"));
  }
  // The idle ones still wait, each for its own time-out.
  for (auto& one : idle) {
    ASSERT_TRUE(one->send(get_request("/", "Connection: close\r\n")));
    const auto late = one->read_response();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 408);  // the first head's 3-second deadline has passed
  }
}

class CenturiesTimeoutTest : public HttpTest {
  std::string extra_config() const override {
    return "[safety]\ntimeout_incoming_secs = 10000000000\n"
           "[performance]\nidle_timeout_secs = 10000000000\n";
  }
};

TEST_F(CenturiesTimeoutTest, HugeTimeOutsMeanNoHurry) {
  TestClient client(port_);
  ASSERT_TRUE(client.send(get_request("/") + get_request("/")));
  for (int i = 0; i < 2; ++i) {
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
}

class NoKeepAliveTest : public HttpTest {
  std::string extra_config() const override { return "[performance]\nenable_keep_alive = false\n"; }
};

TEST_F(NoKeepAliveTest, ConnectionEndsAfterOneRequest) {
  TestClient client(port_);
  ASSERT_TRUE(client.send(get_request("/")));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The head does not announce it, but the server closes.
  EXPECT_EQ(client.read_until_close(), "");
}

class Ipv6Test : public HttpTest {
  std::string extra_config() const override { return "[core]\nhost = \"[::1]\"\n"; }
};

TEST_F(Ipv6Test, ServesAndLogsTheIpv6ClientAddress) {
  TestClient client(port_, 10s, /*ipv6=*/true);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get_request("/", "Connection: close\r\n")));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  const auto line = wait_for_log_line({"\"GET / HTTP/1.1\" 200"});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("::1 - - [", 0), 0u) << *line;
}

}  // namespace
}  // namespace larkspire::testing
