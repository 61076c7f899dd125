// Two connected sockets in one process, for tests of code that reads and
// writes a connection.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "utils/net.h"
#include "web/admission.h"

namespace larkspire::testing {

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      server = Socket(fds[0]);
      client = Socket(fds[1]);
    }
  }

  // Whatever the client side can read right now, without waiting.
  std::string client_received() {
    std::string all;
    char chunk[65536];
    for (;;) {
      const ssize_t n = recv(client.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return all;
      all.append(chunk, static_cast<size_t>(n));
    }
  }

  bool client_send(const std::string& bytes) {
    return send_all(client, bytes.data(), bytes.size()).ok();
  }

  Socket server;
  Socket client;
};

// A TCP connection over the loopback interface to `listener`, accepted and
// counted as admitted, as the acceptor does before it hands the server's
// end on.
struct AdmittedTcpPair {
  explicit AdmittedTcpPair(const Listener& listener) {
    Result<Socket> connected =
        connect_tcp("127.0.0.1", listener.local_port(), std::chrono::milliseconds(5000));
    EXPECT_TRUE(connected.is_ok());
    PeerAddress peer;
    Result<Socket> accepted = listener.accept(&peer);
    EXPECT_TRUE(accepted.is_ok());
    EXPECT_TRUE(try_admit_connection(UINT64_MAX));
    if (connected.is_ok()) client = std::move(connected).value();
    if (accepted.is_ok()) server = std::move(accepted).value();
  }

  Socket server;
  Socket client;
};

}  // namespace larkspire::testing
