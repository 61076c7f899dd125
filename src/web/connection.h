// One client connection from its admission until it closes, as it passes
// between the idle watcher (while it waits for a request) and a worker
// (while a request is read and answered).
//
// Everything a connection carries from one request to the next lives here:
// its settings snapshot, the client address, the bytes received but not
// yet consumed, the request count and when the wait for the next request
// head began. Exactly one thread holds a Connection at a time; it is handed
// over by unique_ptr and never moved in memory (the reader and the writer
// refer to its sockets).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.h"
#include "utils/net.h"
#include "web/admission.h"
#include "web/conn_io.h"

namespace larkspire {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets up an admitted socket: takes the settings snapshot, sets the
  // receive time-out to idle_timeout and the send time-out to
  // timeout_outgoing, turns off Nagle's algorithm, reads the peer address
  // and duplicates the socket for reading. Null when the socket cannot be
  // duplicated; its admission is then released and the socket closed.
  static std::unique_ptr<Connection> open(Socket socket, const SharedSettings& shared);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins the wait for the next request at `now`: starts its head deadline
  // and counts it against the client's rate before any byte of it is read.
  // A refusal is kept in rate_refused(); the request is then never read.
  void begin_wait(RateLimiter* limiter, Clock::time_point now = Clock::now());
  bool rate_refused() const { return rate_refused_; }
  // When the head deadline began to run. Time spent queued for a worker is
  // the server's delay, not the client's, and is left out: between
  // queued() and taken() the deadline stands still.
  Clock::time_point wait_start() const { return wait_start_; }
  void queued(Clock::time_point now = Clock::now()) { queued_at_ = now; }
  void taken(Clock::time_point now = Clock::now());
  // Requests begun so far, the current one included: 0 before the first.
  uint64_t request_number() const { return request_number_; }

  // Ends the connection: releases its admission and sends what the writer
  // holds (errors ignored). With kOnUnreadInput, when the client is still
  // sending, it then ends the sending side and discards input for up to a
  // second, so that closing with unread input does not reset the
  // connection under the last answer; kNo never waits. The sockets close
  // when the Connection is destroyed.
  enum class Linger { kOnUnreadInput, kNo };
  void finish(Linger linger = Linger::kOnUnreadInput);

  const Settings settings;
  const std::string client;                    // the address as logged
  const std::optional<uint32_t> address_hash;  // absent: no rate check
  const Socket socket;                         // writes; the watcher polls it
  const Socket read_socket;                    // a duplicate the reader uses
  ConnReader reader;
  ConnWriter writer;

 private:
  Connection(Settings settings, const std::optional<PeerAddress>& peer, Socket socket,
             Socket read_socket);

  uint64_t request_number_ = 0;
  bool begun_ = false;
  Clock::time_point wait_start_;
  std::optional<Clock::time_point> queued_at_;
  bool rate_refused_ = false;
};

// The client address as logged: the IP address without port ("unknown"
// when the peer address cannot be obtained).
std::string client_address_text(const std::optional<PeerAddress>& peer);

}  // namespace larkspire
