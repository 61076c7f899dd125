// TCP sockets: the only place that makes socket system calls.
//
// A Socket owns one descriptor and closes it when destroyed. Reads and sends
// report the system's error number so callers can tell a vanished peer from
// other failures; sends never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace larkspire {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Outcome of one read or send: `bytes` on success (0 from a read means the
// peer closed its side), otherwise `error` holds the system error number.
struct IoResult {
  size_t bytes = 0;
  int error = 0;
  bool ok() const { return error == 0; }
};

// The peer of a connected socket. `octets` holds 4 (IPv4) or 16 (IPv6)
// bytes in network order; IPv4-mapped IPv6 peers are reported as IPv4.
struct PeerAddress {
  bool ipv6 = false;
  std::array<uint8_t, 16> octets{};
  uint16_t port = 0;

  size_t octet_count() const { return ipv6 ? 16 : 4; }
  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
};

// Listening socket: resolves "host:port" (an IPv6 literal in square
// brackets), tries the addresses in order and keeps the first that binds and
// listens with a backlog of 128.
class Listener {
 public:
  static Result<Listener> bind(std::string_view host_port);

  Listener() = default;
  Listener(Listener&&) = default;
  Listener& operator=(Listener&&) = default;

  // Blocks for the next connection. Fails with the system error, or when the
  // peer address is neither IPv4 nor IPv6 (that connection is closed); the
  // error number goes to `error` when given.
  Result<Socket> accept(PeerAddress* peer, int* error = nullptr) const;
  // Makes a blocked or later accept() return at once with an error. Safe to
  // call from another thread while accept() runs; the socket stays open.
  void wake() const;
  // The port actually bound (useful when binding port 0).
  uint16_t local_port() const;
  bool valid() const { return socket_.valid(); }

 private:
  explicit Listener(Socket socket) : socket_(std::move(socket)) {}
  Socket socket_;
};

// Opens a connection to host:port (numeric or name), giving up after
// `timeout`. For clients of the server and the upstream connections.
Result<Socket> connect_tcp(std::string_view host, uint16_t port, std::chrono::milliseconds timeout);

// A numeric socket address: "a.b.c.d:port" or "[v6]:port", no host names
// and nothing around it. Absent when the text is not such an address.
std::optional<PeerAddress> parse_socket_address(std::string_view text);
// Opens a connection to a numeric address, giving up after `timeout`. On
// failure the system error number goes to `error` when given.
Result<Socket> connect_address(const PeerAddress& address, std::chrono::milliseconds timeout,
                               int* error = nullptr);

// The connected peer's address; absent when the system cannot tell it or
// it is neither IPv4 nor IPv6.
std::optional<PeerAddress> peer_address(const Socket& socket);

// A second descriptor for the same connection.
Result<Socket> duplicate(const Socket& socket);

// Receive / send time-outs in milliseconds; 0 leaves the direction without a
// time-out. A timed-out read or send fails with EAGAIN/EWOULDBLOCK.
Status set_receive_timeout(const Socket& socket, uint64_t milliseconds);
Status set_send_timeout(const Socket& socket, uint64_t milliseconds);
// Socket time-out for a duration in seconds: milliseconds, at most
// 4294967295; 0 means none.
uint64_t timeout_milliseconds(uint64_t seconds);
// Removes the receive time-out: later reads wait as long as it takes.
Status clear_receive_timeout(const Socket& socket);
Status set_no_delay(const Socket& socket);

// One read of at most `capacity` bytes; `peek` leaves them queued. EINTR is
// retried.
IoResult receive_some(const Socket& socket, void* buffer, size_t capacity, bool peek = false);
// The same without waiting: takes what has arrived, or fails at once with
// EAGAIN/EWOULDBLOCK when nothing has.
IoResult receive_available(const Socket& socket, void* buffer, size_t capacity);
// Sends all bytes (retrying partial sends and EINTR); on failure `bytes`
// counts what was sent before the error.
IoResult send_all(const Socket& socket, const void* data, size_t size);
// The same for two pieces sent back to back, in as few system calls as the
// socket allows.
IoResult send_all(const Socket& socket, std::string_view first, std::string_view second);
// One send of what the socket can take at once, never waiting for room;
// `bytes` may be short of `data.size()`, and a full socket fails with
// EAGAIN/EWOULDBLOCK.
IoResult send_without_waiting(const Socket& socket, std::string_view data);
// Whether received bytes wait unread, without blocking.
bool has_pending_input(const Socket& socket);
// Ends both directions, or only sending; the descriptor stays open until
// close.
void shutdown_both(const Socket& socket);
void shutdown_write(const Socket& socket);

// Whether a failed read or send means the peer went away (reset, aborted or
// broken pipe) rather than a local fault or a time-out.
bool is_peer_gone(int error);
// A read or send that failed because its time-out passed.
bool is_timeout(int error);
// An accept that failed for lack of descriptors or memory: retrying at once
// would only spin.
bool is_resource_exhausted(int error);

}  // namespace larkspire
