/*
 * Runs a loopback HTTP/1.1 server that answers each request with scripted byte pieces, for tests
 * of a client of an upstream chat-completion service. The UpstreamReply builders turn a body or a
 * list of stream deltas into ordered steps, each a pause, an optional event to wait on, and bytes.
 * FakeUpstream's acceptor thread starts one serving thread per connection. Each serving thread
 * reads whole requests and records them. It then takes a reply from the responder, the queue or
 * the default, plays its steps and ends the connection as the reply says. Shared state sits under
 * mu_, and changed_ wakes the test-side waits and the stop.
 */
#include "support/fake_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace larkspire::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long an orderly close waits for the client to close its side.
constexpr auto CLOSE_DRAIN = 2s;

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast keeps bytes of 0x80 and above, which are negative where char is signed, from
        // being taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Lowercased copy, used to find header names without regard to case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The Content-Length of a request head; 0 when absent.
size_t content_length(std::string_view head) {
  // Lowercasing keeps every offset the same, so a position found in the copy is used to cut the
  // value from the original head.
  const std::string lowered = lower(head);
  // Requiring the CR LF before the name matches the header only at a line start, never inside
  // another header's value or the request line; 17 is this pattern's length.
  const size_t at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // For "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n" the cut is " 12", and stoul skips the
  // leading space, giving 12.
  return std::stoul(std::string(head.substr(at + 17, head.find("\r\n", at + 2) - at - 17)));
}

// Writes all of bytes, retrying after partial writes and EINTR, and returns false when the peer is
// gone or an error occurs. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
// SIGPIPE. Empty bytes succeed without any call.
bool send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One HTTP chunk: a hex size line, the data, then CR LF; 20 bytes give the size line "14".
std::string chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

}  // namespace

// Returns the reply itself so calls can be chained.
UpstreamReply& UpstreamReply::send(std::string bytes, std::chrono::milliseconds pause) {
  steps.push_back(ReplyStep{pause, std::move(bytes), {}});
  return *this;
}

std::string completion_json(std::string_view content) {
  return "{\"id\": \"upstream-1\", \"object\": \"chat.completion\", \"model\": \"upstream-model\", "
         "\"choices\": [{\"index\": 0, \"message\": {\"role\": \"assistant\", \"content\": " +
         json_string(content) + "}, \"finish_reason\": \"stop\"}]}";
}

std::string delta_json(std::string_view content) {
  return "{\"id\":\"upstream-1\",\"object\":\"chat.completion.chunk\",\"model\":\"upstream-model\","
         "\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
         json_string(content) + "},\"finish_reason\":null}]}";
}

// 40 bytes at the default piece of 16 give chunks of 16, 16 and 8 before the last chunk; an empty
// body yields only "0\r\n\r\n".
std::string chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) out += chunk(body.substr(at, piece));
  return out + "0\r\n\r\n";
}

UpstreamReply UpstreamReply::json(std::string body, Framing framing, bool keep_alive) {
  UpstreamReply reply;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  switch (framing) {
    case Framing::kContentLength:
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      reply.send(head + body);
      break;
    case Framing::kChunked:
      head += "Transfer-Encoding: chunked\r\n\r\n";
      reply.send(head + chunked(body));
      break;
    // Without a length or chunks the body ends only when the connection closes, so keep_alive is
    // overridden.
    case Framing::kCloseDelimited:
      head += "Connection: close\r\n\r\n";
      reply.send(head + body);
      keep_alive = false;
      break;
  }
  reply.end = keep_alive ? End::kKeepAlive : End::kClose;
  return reply;
}

// The head goes out as its own first step, followed by one step per delta event, then [DONE] and,
// when chunked, the last chunk. Unchunked streams announce Connection: close because only the
// close ends their body.
UpstreamReply UpstreamReply::sse(const std::vector<std::string>& contents, SseOptions options) {
  UpstreamReply reply;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + options.content_type +
                     "\r\nCache-Control: no-cache\r\n";
  head += options.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  reply.send(head);
  const std::string prefix = options.space_after_data ? "data: " : "data:";
  const auto frame = [&](const std::string& event) {
    return options.chunked ? chunk(event) : event;
  };
  // Attaches events_after[event] to the step just appended, so that event waits for the test's
  // future after its pause.
  const auto hold = [&](size_t event) {
    if (event < options.events_after.size()) reply.steps.back().after = options.events_after[event];
  };
  for (size_t i = 0; i < contents.size(); ++i) {
    // cut_after stops before event i. With 3 contents and cut_after 2, only events 0 and 1 go out,
    // with no [DONE] and no last chunk, and the default end then closes the connection.
    if (options.cut_after && i == *options.cut_after) return reply;
    reply.send(frame(prefix + delta_json(contents[i]) + "\n\n"), i == 0 ? 0ms : options.gap);
    hold(i);
  }
  // A cut at or past the number of contents sends every delta but still drops [DONE] and the last
  // chunk.
  if (options.cut_after && contents.size() <= *options.cut_after) return reply;
  if (options.send_done) {
    reply.send(frame(prefix + "[DONE]\n\n"), options.gap);
    hold(contents.size());
  }
  if (options.chunked) reply.send("0\r\n\r\n");
  return reply;
}

// A single empty step: the serving thread only waits out pause and sends nothing, then closes in
// order because end defaults to kClose.
UpstreamReply UpstreamReply::silence(std::chrono::milliseconds pause) {
  UpstreamReply reply;
  reply.send("", pause);
  return reply;
}

// Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back. The
// acceptor starts only after port_ is set.
FakeUpstream::FakeUpstream() : default_reply_(UpstreamReply::json(completion_json("ok"))) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("FakeUpstream: cannot listen");
  }
  socklen_t length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeUpstream::~FakeUpstream() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stopping is flagged under mu_ and every open connection is shut down, so serving threads
    // blocked in poll, recv or send fail and leave.
    stopping_ = true;
    for (const auto& connection : connections_) {
      if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    }
  }
  // Wakes pause_for and the test-side waits so they see stopping_.
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Shutting down the listening socket makes accept4 fail and accept_loop return. Joining the
  // acceptor first means servers_ no longer grows while it is walked.
  acceptor_.join();
  for (std::thread& server : servers_) server.join();
  ::close(listen_fd_);
}

std::string FakeUpstream::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

uint16_t FakeUpstream::refused_port() {
  // Bound but never listening: connections to it are refused while the
  // port stays taken, so no other test can start listening there.
  static const int holder = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void FakeUpstream::push(UpstreamReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_.push_back(std::move(reply));
}

void FakeUpstream::set_default(UpstreamReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_reply_ = std::move(reply);
}

std::vector<std::string> FakeUpstream::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::string FakeUpstream::received(size_t connection) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An index not yet accepted yields an empty string.
  return connection < connections_.size() ? connections_[connection]->received : std::string();
}

size_t FakeUpstream::connection_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

bool FakeUpstream::wait_for_requests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is rechecked under mu_ on each notify from the accepting and serving threads, so
  // a count already reached returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeUpstream::wait_for_connections(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return connections_.size() >= n; });
}

bool FakeUpstream::wait_for_close(size_t connection, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // closed becomes true when the serving thread closes its own socket, after any close drain.
    return connection < connections_.size() && connections_[connection]->closed;
  });
}

void FakeUpstream::accept_loop() {
  for (;;) {
    // Each accepted socket becomes a Connection whose index is its position in connections_, and
    // it gets its own serving thread.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Only these errors retry; any other failure, such as the one after the destructor's
      // shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    const int one = 1;
    // TCP_NODELAY sends each small step at once, so the pauses between steps reach the client as
    // separate arrivals.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    // This flag is checked under the same lock the destructor sets it under, so no serving thread
    // starts once stopping has begun.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // unique_ptr keeps each Connection at a fixed address while the vector grows, so a serving
    // thread's pointer stays valid.
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connections_.push_back(std::move(connection));
    const size_t index = connections_.size() - 1;
    servers_.emplace_back([this, index] { serve(index); });
    changed_.notify_all();
  }
}

// Polls in 50 ms slices so stopping_ is noticed between them. Any poll event counts, including a
// hang-up or error, which the caller's recv then reports.
bool FakeUpstream::wait_readable(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return false;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) > 0) return true;
    if (Clock::now() >= deadline) return false;
  }
}

bool FakeUpstream::pause_for(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mu_);
  // True when the full pause passed; a zero pause returns at once unless stopping has already
  // begun.
  return !changed_.wait_for(lock, pause, [&] { return stopping_; });
}

bool FakeUpstream::wait_for_event(const std::shared_future<void>& event) {
  // Checking every 50 ms means a future a test never readies still cannot block the destructor.
  while (event.wait_for(50ms) != std::future_status::ready) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
  }
  return true;
}

// Accumulates bytes into buffer until it holds a full head plus its Content-Length body, then
// moves that request out. Bytes beyond it, such as a pipelined next request, stay in buffer for
// the next call. Every byte read also goes into connection.received, so received keeps the skipped
// CR LFs while requests_ does not.
bool FakeUpstream::read_request(Connection& connection, std::string* buffer, std::string* request) {
  size_t head_end;
  for (;;) {
    // Line ends between requests (a client's CR LF after its body) are
    // skipped, as HTTP/1.1 servers do.
    while (buffer->size() >= 2 && buffer->compare(0, 2, "\r\n") == 0) buffer->erase(0, 2);
    head_end = buffer->find("\r\n\r\n");
    if (head_end != std::string::npos &&
        buffer->size() >= head_end + 4 + content_length(buffer->substr(0, head_end + 4))) {
      break;
    }
    // With a 24-hour limit the wait effectively ends only on input, a hang-up or the stop.
    if (!wait_readable(connection.fd, 24h)) return false;
    char piece[65536];
    const ssize_t n = ::recv(connection.fd, piece, sizeof piece, 0);
    // 0 means the client closed; a negative value is an error, including one caused by the
    // destructor's shutdown.
    if (n <= 0) return false;
    buffer->append(piece, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(mu_);
    connection.received.append(piece, static_cast<size_t>(n));
  }
  // head_end is the offset of the blank line, so with head_end 36 and Content-Length 5 the request
  // spans 36 + 4 + 5 = 45 bytes.
  const size_t size = head_end + 4 + content_length(buffer->substr(0, head_end + 4));
  *request = buffer->substr(0, size);
  buffer->erase(0, size);
  return true;
}

void FakeUpstream::set_responder(Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

UpstreamReply FakeUpstream::next_reply() {
  std::lock_guard<std::mutex> lock(mu_);
  // The default is copied, so it answers every later request too, while a queued reply is used
  // once.
  if (queued_.empty()) return default_reply_;
  UpstreamReply reply = std::move(queued_.front());
  queued_.pop_front();
  return reply;
}

void FakeUpstream::serve(size_t index) {
  Connection* connection;
  {
    // The pointer is taken under mu_ because accept_loop may reallocate connections_ at the same
    // time.
    std::lock_guard<std::mutex> lock(mu_);
    connection = connections_[index].get();
  }
  const int fd = connection->fd;
  std::string buffer, request;
  bool keep_going = true;
  while (keep_going && read_request(*connection, &buffer, &request)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The request is recorded and announced before any reply is chosen, so wait_for_requests can
      // return while the answer is still pending.
      requests_.push_back(request);
    }
    changed_.notify_all();
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The responder is copied out and called without mu_ held, so it can call push, set_default
      // or the other locking methods without deadlock.
      responder = responder_;
    }
    std::optional<UpstreamReply> chosen;
    if (responder) chosen = responder(request);
    const UpstreamReply reply = chosen ? std::move(*chosen) : next_reply();
    bool sent = true;
    // Each step waits its pause, then its event if set, then sends; a stop or failed send abandons
    // the reply.
    for (const ReplyStep& step : reply.steps) {
      if (!pause_for(step.pause) || (step.after.valid() && !wait_for_event(step.after)) ||
          !send_bytes(fd, step.bytes)) {
        sent = false;
        break;
      }
    }
    keep_going = sent && reply.end == UpstreamReply::End::kKeepAlive;
    // An abandoned reply skips the end handling and goes straight to closing.
    if (!sent) break;
    if (reply.end == UpstreamReply::End::kReset) {
      // Linger on with zero time makes the close below send a reset instead of an orderly end.
      const linger abort_on_close{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    } else if (reply.end == UpstreamReply::End::kClose) {
      // Closing with unread input would reset the connection and could
      // destroy the answer on its way: let the client close first.
      ::shutdown(fd, SHUT_WR);
      // Drains until the client closes, an error occurs, or two seconds pass; drained bytes are
      // recorded in received.
      const Clock::time_point deadline = Clock::now() + CLOSE_DRAIN;
      while (Clock::now() < deadline && wait_readable(fd, CLOSE_DRAIN)) {
        char piece[4096];
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        connection->received.append(piece, static_cast<size_t>(n));
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ::close(fd);  // with SO_LINGER set, a reset
    // fd is set to -1 under mu_ so the destructor does not shut down a descriptor number that may
    // already be reused.
    connection->fd = -1;
    connection->closed = true;
  }
  changed_.notify_all();
}

}  // namespace larkspire::testing
