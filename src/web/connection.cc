#include "web/connection.h"

#include <utility>

namespace larkspire {
namespace {

// Closing a socket with unread input makes the system send a reset, which
// can destroy the response still on its way to the client (a 431 for a
// head larger than the limit, say). When input is waiting, end the sending
// side first and discard what arrives for a short, bounded while.
void drain_before_close(const Socket& socket) {
  constexpr auto LINGER_TIME = std::chrono::seconds(1);
  constexpr size_t LINGER_BYTES = 1 << 20;
  if (!has_pending_input(socket)) return;
  shutdown_write(socket);
  (void)set_receive_timeout(socket, 200);
  const auto start = Connection::Clock::now();
  char discard[4096];
  size_t drained = 0;
  while (drained < LINGER_BYTES && Connection::Clock::now() - start < LINGER_TIME) {
    const IoResult read = receive_some(socket, discard, sizeof discard);
    if (!read.ok() || read.bytes == 0) return;
    drained += read.bytes;
  }
}

}  // namespace

std::string client_address_text(const std::optional<PeerAddress>& peer) {
  if (!peer) return "unknown";
  std::string text = peer->to_string();
  // Drop the port: "a.b.c.d:port" or "[v6]:port".
  text.erase(text.rfind(':'));
  if (peer->ipv6) text = text.substr(1, text.size() - 2);
  return text;
}

Connection::Connection(Settings settings_in, const std::optional<PeerAddress>& peer,
                       Socket socket_in, Socket read_socket_in)
    : settings(std::move(settings_in)),
      client(client_address_text(peer)),
      // Without a peer address there is nothing to count the rate against.
      address_hash(peer ? std::optional<uint32_t>(larkspire::address_hash(*peer)) : std::nullopt),
      socket(std::move(socket_in)),
      read_socket(std::move(read_socket_in)),
      reader(read_socket, settings.io_buffer_size),
      writer(socket) {}

std::unique_ptr<Connection> Connection::open(Socket socket, const SharedSettings& shared) {
  Settings settings = settings_snapshot(shared);
  (void)set_receive_timeout(socket, timeout_milliseconds(settings.idle_timeout));
  (void)set_send_timeout(socket, timeout_milliseconds(settings.timeout_outgoing));
  // Responses leave in whole buffers, so Nagle's algorithm only delays them.
  (void)set_no_delay(socket);
  const std::optional<PeerAddress> peer = peer_address(socket);
  Result<Socket> read_socket = duplicate(socket);
  if (!read_socket.is_ok()) {
    release_connection();
    return nullptr;  // the socket closes here
  }
  return std::unique_ptr<Connection>(
      new Connection(std::move(settings), peer, std::move(socket), std::move(read_socket).value()));
}

void Connection::begin_wait(RateLimiter* limiter, Clock::time_point now) {
  if (begun_) ++request_number_;
  begun_ = true;
  wait_start_ = now;
  rate_refused_ = address_hash.has_value() && !limiter->check_rate(*address_hash, now);
}

void Connection::taken(Clock::time_point now) {
  if (queued_at_ && now > *queued_at_) wait_start_ += now - *queued_at_;
  queued_at_.reset();
}

void Connection::finish(Linger linger) {
  release_connection();
  (void)writer.flush();
  if (linger == Linger::kOnUnreadInput) drain_before_close(socket);
}

}  // namespace larkspire
