/*
 * Wraps POSIX sockets for the server: it resolves and binds a listening address, accepts
 * connections along with the peer's address, connects out with a time-out, and moves bytes with
 * EINTR retried. A Socket owns one descriptor. Listener keeps its own Socket and hands out new
 * ones from accept, and the free functions take a Socket by reference without closing it. Setup
 * calls report failures as Error or Status text: a fixed prefix plus strerror. Byte transfers
 * return an IoResult holding a count and the raw errno, which callers sort with is_peer_gone,
 * is_timeout and is_resource_exhausted. fill_peer is the one path from a system address to a
 * PeerAddress, shared by accept, local_port and peer_address.
 */
#include "utils/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "utils/ascii.h"

namespace larkspire {
namespace {

// Passed to listen(): how many finished connections the kernel may queue before accept takes them.
constexpr int LISTEN_BACKLOG = 128;

// The error number is an argument, so callers can pass a value they saved before another call
// changed errno.
std::string system_error(const char* prefix, int error) {
  return std::string(prefix) + std::strerror(error);
}

// Splits "host:port" or "[v6]:port" at the last colon; the brackets go.
bool split_host_port(std::string_view text, std::string* host, std::string* port) {
  // The last colon separates the port, so "[::1]:8080" gives host "::1" and port "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 literal must be written in brackets
  }
  *host = std::string(h);
  *port = std::string(text.substr(colon + 1));
  // An empty port, as in "host:", fails here; a non-numeric port is left for getaddrinfo to
  // refuse.
  return !port->empty();
}

// An IPv4-mapped IPv6 peer (::ffff:a.b.c.d) comes out as plain IPv4 from the last four bytes. Only
// the first 4 or 16 octets are meaningful, as `ipv6` says. Any other family returns false and
// leaves `peer` partly unset.
bool fill_peer(const sockaddr_storage& storage, PeerAddress* peer) {
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    peer->ipv6 = false;
    std::memcpy(peer->octets.data(), &v4.sin_addr, 4);
    peer->port = ntohs(v4.sin_port);
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    peer->port = ntohs(v6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      peer->ipv6 = false;
      std::memcpy(peer->octets.data(), &v6.sin6_addr.s6_addr[12], 4);
    } else {
      peer->ipv6 = true;
      std::memcpy(peer->octets.data(), &v6.sin6_addr, 16);
    }
    return true;
  }
  return false;
}

// Zero leaves the option as it is rather than meaning "no time-out"; clear_receive_timeout removes
// one. 1500 ms becomes tv_sec 1, tv_usec 500000.
Status set_timeout(const Socket& socket, int option, uint64_t milliseconds) {
  if (milliseconds == 0) return Status::ok();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  if (setsockopt(socket.fd(), SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return Status::error(system_error("Failed to set socket time-out: ", errno));
  }
  return Status::ok();
}

}  // namespace

// Without the self check, close() would drop the descriptor being moved in.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string PeerAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, octets.data(), text, sizeof text);
  if (ipv6) return "[" + std::string(text) + "]:" + std::to_string(port);
  return std::string(text) + ":" + std::to_string(port);
}

// AF_UNSPEC with AI_PASSIVE lets the host be a name or a literal of either family. Each address
// getaddrinfo returns is tried in order, and the first that both binds and listens wins. On total
// failure the message is the last attempt's.
Result<Listener> Listener::bind(std::string_view host_port) {
  std::string host, port;
  if (!split_host_port(host_port, &host, &port)) {
    return Error{"Failed to resolve address: " + std::string(host_port)};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error{"Failed to resolve address: " + std::string(gai_strerror(rc))};
  }
  std::string last_error = "Failed to bind: no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // A socket that fails a later step is closed by its destructor when the loop continues.
    Socket socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!socket.valid()) {
      last_error = system_error("Failed to create socket: ", errno);
      continue;
    }
    // Lets a restarted server bind while old connections sit in TIME_WAIT;
    // a port held by a live listener still refuses the bind.
    const int one = 1;
    // The result is ignored: without the option, binding can still succeed.
    setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(socket.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last_error = system_error("Failed to bind: ", errno);
      continue;
    }
    if (::listen(socket.fd(), LISTEN_BACKLOG) != 0) {
      last_error = system_error("Failed to listen: ", errno);
      continue;
    }
    freeaddrinfo(found);
    return Listener(std::move(socket));
  }
  freeaddrinfo(found);
  return Error{last_error};
}

// When `error` is not null, it receives the raw error number so the caller can test it, for
// example with is_resource_exhausted. `peer` is filled only on success.
Result<Socket> Listener::accept(PeerAddress* peer, int* error) const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int fd =
      accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return Error{system_error("Failed to accept: ", errno)};
  }
  Socket socket(fd);
  // A connection of an unknown family is refused; `socket` closes it on return.
  if (!fill_peer(storage, peer)) {
    if (error != nullptr) *error = EAFNOSUPPORT;
    return Error{system_error("Failed to accept: ", EAFNOSUPPORT)};
  }
  return socket;
}

void Listener::wake() const {
  // On Linux, shutting down a listening socket makes every blocked and later
  // accept() fail with EINVAL, without closing the descriptor under them.
  ::shutdown(socket_.fd(), SHUT_RDWR);
}

// After binding port "0", this gives the port the system chose. It returns 0 when getsockname
// fails or the family is unknown.
uint16_t Listener::local_port() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  PeerAddress address;
  return fill_peer(storage, &address) ? address.port : 0;
}

namespace {

// One connection attempt with a time-out; on failure `*error` holds the
// system error number.
Result<Socket> connect_one(int family, const sockaddr* address, socklen_t length,
                           std::chrono::milliseconds timeout, int* error) {
  // Non-blocking, so that connect returns EINPROGRESS and poll can bound the wait.
  Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) {
    *error = errno;
    return Error{system_error("Failed to create socket: ", errno)};
  }
  // A connect that finishes at once skips the poll.
  int rc = ::connect(socket.fd(), address, length);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd pfd{socket.fd(), POLLOUT, 0};
    // poll() takes an int of milliseconds, and a negative one waits forever.
    const auto wait_ms = std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 0, std::numeric_limits<int>::max());
    rc = poll(&pfd, 1, static_cast<int>(wait_ms));
    if (rc == 0) {
      *error = ETIMEDOUT;
      return Error{system_error("Failed to connect: ", ETIMEDOUT)};
    }
    int failure = 0;
    socklen_t failure_length = sizeof failure;
    // Once poll reports the socket writable, SO_ERROR holds the outcome of the pending connect: 0
    // means connected.
    getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &failure, &failure_length);
    // A failed poll wins over whatever SO_ERROR said.
    if (rc < 0) failure = errno;
    if (failure != 0) {
      *error = failure;
      return Error{system_error("Failed to connect: ", failure)};
    }
  } else if (rc != 0) {
    *error = errno;
    return Error{system_error("Failed to connect: ", errno)};
  }
  // Back to blocking, so that later sends and receives wait and obey SO_RCVTIMEO and SO_SNDTIMEO.
  const int flags = fcntl(socket.fd(), F_GETFL);
  fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return socket;
}

}  // namespace

// The time-out applies to each resolved address in turn, so a name with three unreachable
// addresses can wait three times `timeout`.
Result<Socket> connect_tcp(std::string_view host, uint16_t port,
                           std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host_text(host), port_text = std::to_string(port);
  if (const int rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return Error{"Failed to resolve address: " + std::string(gai_strerror(rc))};
  }
  std::string last_error = "Failed to connect: no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int error = 0;
    Result<Socket> socket =
        connect_one(ai->ai_family, ai->ai_addr, ai->ai_addrlen, timeout, &error);
    if (socket.is_ok()) {
      freeaddrinfo(found);
      return socket;
    }
    last_error = socket.error();
  }
  freeaddrinfo(found);
  return Error{last_error};
}

std::optional<PeerAddress> parse_socket_address(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  const std::optional<uint64_t> port_value = parse_decimal_digits(port, 65535);
  if (!port_value) return std::nullopt;
  PeerAddress address;
  address.port = static_cast<uint16_t>(*port_value);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  address.ipv6 = bracketed;
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::string host_text(host);
  if (inet_pton(bracketed ? AF_INET6 : AF_INET, host_text.c_str(), address.octets.data()) != 1) {
    return std::nullopt;
  }
  return address;
}

// Builds the system address from the octets, with the port turned to network byte order, and makes
// a single attempt.
Result<Socket> connect_address(const PeerAddress& address, std::chrono::milliseconds timeout,
                               int* error) {
  int failure = 0;
  Result<Socket> socket = Error{""};
  if (address.ipv6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    std::memcpy(&v6.sin6_addr, address.octets.data(), 16);
    socket =
        connect_one(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6, timeout, &failure);
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, address.octets.data(), 4);
    socket =
        connect_one(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, timeout, &failure);
  }
  // `error` is written only on failure and only when it is not null.
  if (!socket.is_ok() && error != nullptr) *error = failure;
  return socket;
}

std::optional<PeerAddress> peer_address(const Socket& socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  PeerAddress peer;
  if (!fill_peer(storage, &peer)) return std::nullopt;
  return peer;
}

// The copy gets the lowest free descriptor, marked close-on-exec, on the same connection. Each
// Socket closes only its own descriptor, but a shutdown through either affects both.
Result<Socket> duplicate(const Socket& socket) {
  const int fd = fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error{system_error("Failed to duplicate socket: ", errno)};
  return Socket(fd);
}

Status set_receive_timeout(const Socket& socket, uint64_t milliseconds) {
  return set_timeout(socket, SO_RCVTIMEO, milliseconds);
}

Status set_send_timeout(const Socket& socket, uint64_t milliseconds) {
  return set_timeout(socket, SO_SNDTIMEO, milliseconds);
}

// Saturates instead of overflowing: 4294967295 / 1000 = 4294967, so larger second counts give
// 4294967295 ms. For example, 5 gives 5000.
uint64_t timeout_milliseconds(uint64_t seconds) {
  constexpr uint64_t MAX_MILLISECONDS = 4294967295u;
  if (seconds > MAX_MILLISECONDS / 1000) return MAX_MILLISECONDS;
  return seconds * 1000;
}

// An all-zero timeval means receives wait without limit.
Status clear_receive_timeout(const Socket& socket) {
  const timeval none{};
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) {
    return Status::error(system_error("Failed to set socket time-out: ", errno));
  }
  return Status::ok();
}

Status set_no_delay(const Socket& socket) {
  const int one = 1;
  if (setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return Status::error(system_error("Failed to set TCP_NODELAY: ", errno));
  }
  return Status::ok();
}

// With `peek`, the bytes stay queued for the next receive. A result of 0 bytes with no error means
// the peer closed its side (or `capacity` was 0).
IoResult receive_some(const Socket& socket, void* buffer, size_t capacity, bool peek) {
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buffer, capacity, peek ? MSG_PEEK : 0);
    if (n >= 0) return IoResult{static_cast<size_t>(n), 0};
    if (errno != EINTR) return IoResult{0, errno};
  }
}

// Never blocks: with nothing queued it returns EAGAIN or EWOULDBLOCK, which is_timeout recognises.
IoResult receive_available(const Socket& socket, void* buffer, size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buffer, capacity, MSG_DONTWAIT);
    if (n >= 0) return IoResult{static_cast<size_t>(n), 0};
    if (errno != EINTR) return IoResult{0, errno};
  }
}

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. On error, `bytes`
// counts what was sent before it; an expired send time-out shows up as EAGAIN.
IoResult send_all(const Socket& socket, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(socket.fd(), bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoResult{sent, errno};
    }
    sent += static_cast<size_t>(n);
  }
  return IoResult{sent, 0};
}

// A single send that may take only part of `data`, or nothing with EAGAIN when the buffer is full.
IoResult send_without_waiting(const Socket& socket, std::string_view data) {
  for (;;) {
    const ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return IoResult{static_cast<size_t>(n), 0};
    if (errno != EINTR) return IoResult{0, errno};
  }
}

// True only when at least one byte waits. Nothing queued, an orderly close and an error all give
// false.
bool has_pending_input(const Socket& socket) {
  char probe;
  ssize_t n;
  do {
    n = ::recv(socket.fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Hands both pieces to one sendmsg so that they can leave together. For example, with first = 10
// bytes, second = 100 and n = 25, first empties and second advances 15; the rest of second goes
// through plain send_all.
IoResult send_all(const Socket& socket, std::string_view first, std::string_view second) {
  size_t sent = 0;
  while (!first.empty()) {
    iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                       {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    const ssize_t n = ::sendmsg(socket.fd(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoResult{sent, errno};
    }
    // A short write may stop inside either piece; whatever passes the end of `first` came from
    // `second`.
    size_t done = static_cast<size_t>(n);
    sent += done;
    const size_t from_first = std::min(done, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(done - from_first);
  }
  const IoResult rest = send_all(socket, second.data(), second.size());
  return IoResult{sent + rest.bytes, rest.error};
}

void shutdown_both(const Socket& socket) {
  ::shutdown(socket.fd(), SHUT_RDWR);
}

void shutdown_write(const Socket& socket) {
  ::shutdown(socket.fd(), SHUT_WR);
}

// Errors that mean the connection is over, as opposed to a time-out or a lack of resources.
bool is_peer_gone(int error) {
  return error == EPIPE || error == ECONNRESET || error == ECONNABORTED;
}

// The errors a receive or send time-out, or a MSG_DONTWAIT call with nothing ready, produce.
bool is_timeout(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Out of descriptors or memory, system-wide or in this process; these can clear up later, unlike a
// fault on one connection.
bool is_resource_exhausted(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace larkspire
