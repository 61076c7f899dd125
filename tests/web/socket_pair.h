// Two connected sockets in one process, for tests of code that reads and
// writes a connection.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "utils/net.h"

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

}  // namespace larkspire::testing
