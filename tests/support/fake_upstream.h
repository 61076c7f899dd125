// A scripted stand-in for the upstream LLM server, for tests only.
//
// Plain HTTP/1.1 on 127.0.0.1 (a port of its own). Every request it
// receives is read by its head and Content-Length and recorded byte for
// byte; the answer is the next scripted UpstreamReply (or the default one).
// A reply is a list of byte pieces, each sent after an optional pause, and
// then the connection is kept for the next request, closed in an orderly
// way, or reset.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace larkspire::testing {

struct ReplyStep {
  std::chrono::milliseconds pause{0};  // waited before `bytes` go out
  std::string bytes;
  // When set, `bytes` go out only once it is ready (after the pause): a
  // test makes the upstream wait for an event of its own.
  std::shared_future<void> after;
};

enum class Framing { kContentLength, kChunked, kCloseDelimited };

struct SseOptions {
  bool space_after_data = true;      // "data: {...}" or "data:{...}"
  bool send_done = true;             // the final "[DONE]" event
  bool chunked = true;               // events framed as HTTP chunks
  std::chrono::milliseconds gap{0};  // pause before every event after the first
  // Close after this many events, without [DONE] or the last chunk.
  std::optional<size_t> cut_after;
  // Event i (i == number of contents: the [DONE] event) goes out only once
  // events_after[i] is ready, when that is valid: a test holds a stream
  // half-sent for as long as it needs.
  std::vector<std::shared_future<void>> events_after;
  std::string content_type = "text/event-stream";
};

struct UpstreamReply {
  enum class End {
    kKeepAlive,  // wait for the next request on the connection
    kClose,      // stop sending, wait for the client to close, close
    kReset,      // close at once with a reset
  };

  std::vector<ReplyStep> steps;
  End end = End::kClose;

  UpstreamReply& send(std::string bytes, std::chrono::milliseconds pause = {});

  // A JSON document with status 200 in the given framing. Content-Length
  // and chunked answers keep the connection when `keep_alive` is set.
  static UpstreamReply json(std::string body, Framing framing = Framing::kContentLength,
                            bool keep_alive = false);
  // An event stream carrying one delta event per piece of `contents`.
  static UpstreamReply sse(const std::vector<std::string>& contents, SseOptions options = {});
  // Nothing at all for `pause`, then an orderly close.
  static UpstreamReply silence(std::chrono::milliseconds pause);
};

// {"choices": [{"message": {"role": "assistant", "content": <content>}}], ...}
std::string completion_json(std::string_view content);
// One stream event's JSON: choices[0].delta.content = <content>.
std::string delta_json(std::string_view content);
// `body` framed as chunks of at most `piece` bytes, then the last chunk.
std::string chunked(std::string_view body, size_t piece = 16);

class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;

  // The answer to the next request not yet answered (first in, first out).
  void push(UpstreamReply reply);
  // The answer when nothing is queued; at first a JSON completion "ok".
  void set_default(UpstreamReply reply);
  // Called with each request (head and body) as it arrives, on the thread
  // serving its connection, before the queue is consulted: a reply it
  // returns is the answer; nothing leaves the answer to the queue and the
  // default. It may also act on the request's behalf (change files, record
  // what it saw) before the answer goes out.
  using Responder = std::function<std::optional<UpstreamReply>(const std::string& request)>;
  void set_responder(Responder responder);

  // Each request as received: head and body (without anything the client
  // sent after the announced body).
  std::vector<std::string> requests() const;
  // Every byte received on one connection (0 = the first accepted).
  std::string received(size_t connection) const;
  size_t connection_count() const;
  // Waits until `n` requests arrived; false on time-out.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `n` connections were accepted; false on time-out.
  bool wait_for_connections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the client closed `connection`; false on time-out.
  bool wait_for_close(size_t connection,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A port on 127.0.0.1 where nothing listens (connections are refused).
  static uint16_t refused_port();

 private:
  struct Connection {
    int fd = -1;           // closed and set to -1 under mu_ by its server thread
    std::string received;  // guarded by mu_
    bool closed = false;   // guarded by mu_
  };

  void accept_loop();
  void serve(size_t index);
  // Reads one request; false when the connection ended or we stop.
  bool read_request(Connection& connection, std::string* buffer, std::string* request);
  // Waits for input or the stop; false on stop or time-out.
  bool wait_readable(int fd, std::chrono::milliseconds timeout);
  // Sleeps for `pause` unless stopping; false when stopping.
  bool pause_for(std::chrono::milliseconds pause);
  // Waits for `event` unless stopping; false when stopping.
  bool wait_for_event(const std::shared_future<void>& event);
  UpstreamReply next_reply();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<UpstreamReply> queued_;
  UpstreamReply default_reply_;
  Responder responder_;
  std::vector<std::string> requests_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> servers_;
};

}  // namespace larkspire::testing
