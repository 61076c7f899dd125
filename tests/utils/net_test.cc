/*
 * Tests the TCP helpers over the loopback address. Listener::bind with port 0 takes a free port
 * that local_port reports, and connect_tcp plus accept give a connected pair on which the socket
 * helpers are checked. Other tests cover address parsing, wake ending a blocked accept, errors
 * classified as timeout or peer gone, and the conversion of seconds to capped milliseconds.
 */
#include "utils/net.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace larkspire {
namespace {

using namespace std::chrono_literals;

TEST(Listener, BindsConnectsAndAcceptsWithThePeerAddress) {
  // Port 0 lets the system pick a free port, and local_port reads back the actual number.
  Result<Listener> listener = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener.is_ok()) << listener.error();
  const uint16_t port = listener->local_port();
  ASSERT_NE(port, 0);

  Result<Socket> client = connect_tcp("127.0.0.1", port, 2000ms);
  ASSERT_TRUE(client.is_ok()) << client.error();
  PeerAddress peer;
  Result<Socket> accepted = listener->accept(&peer);
  ASSERT_TRUE(accepted.is_ok()) << accepted.error();
  EXPECT_FALSE(peer.ipv6);
  EXPECT_EQ(peer.octets[0], 127);
  EXPECT_EQ(peer.octets[3], 1);
  EXPECT_NE(peer.port, 0);
  EXPECT_EQ(peer.to_string(), "127.0.0.1:" + std::to_string(peer.port));
  // Asking the accepted socket for its peer gives the same port that accept reported.
  const std::optional<PeerAddress> again = peer_address(accepted.value());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, peer.port);
}

TEST(Listener, PortHeldByALiveListenerIsRefused) {
  Result<Listener> first = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(first.is_ok());
  const Result<Listener> second =
      Listener::bind("127.0.0.1:" + std::to_string(first->local_port()));
  // The port is still held by first, so the second bind fails, and its message carries the "Failed
  // to bind: " prefix.
  ASSERT_FALSE(second.is_ok());
  EXPECT_NE(second.error().find("Failed to bind: "), std::string::npos) << second.error();
}

TEST(Listener, AddressForms) {
  EXPECT_FALSE(Listener::bind("127.0.0.1").is_ok());   // no port
  EXPECT_FALSE(Listener::bind("::1:0").is_ok());       // IPv6 needs brackets
  EXPECT_FALSE(Listener::bind("127.0.0.1:").is_ok());  // empty port
  // Names under the .invalid top-level domain are reserved never to resolve, so this bind fails
  // during name lookup.
  EXPECT_FALSE(Listener::bind("no-such-host.invalid:0").is_ok());
  EXPECT_TRUE(Listener::bind("localhost:0").is_ok());  // names resolve
}

TEST(Listener, WakeEndsABlockedAccept) {
  Result<Listener> listener = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener.is_ok());
  int error = 0;
  std::thread waker([&] {
    // The sleep makes it likely that accept is already blocked before wake is called.
    std::this_thread::sleep_for(100ms);
    listener->wake();
  });
  PeerAddress peer;
  EXPECT_FALSE(listener->accept(&peer, &error).is_ok());
  // A woken accept fails and reports a non-zero error through the optional out parameter.
  EXPECT_NE(error, 0);
  waker.join();
  // And every later accept fails at once too.
  EXPECT_FALSE(listener->accept(&peer).is_ok());
}

TEST(Socket, DuplicateTimeoutsPendingInputAndShutdown) {
  Result<Listener> listener = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener.is_ok());
  Result<Socket> client = connect_tcp("127.0.0.1", listener->local_port(), 2000ms);
  ASSERT_TRUE(client.is_ok());
  PeerAddress peer;
  Result<Socket> server = listener->accept(&peer);
  ASSERT_TRUE(server.is_ok());

  EXPECT_FALSE(has_pending_input(server.value()));
  ASSERT_TRUE(send_all(client.value(), "ping", 4).ok());
  // Polls for up to 100 rounds of 10 ms, about a second, for the four bytes to arrive.
  for (int i = 0; i < 100 && !has_pending_input(server.value()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(has_pending_input(server.value()));

  // The duplicate reads the same stream; a peek leaves the bytes queued.
  Result<Socket> copy = duplicate(server.value());
  ASSERT_TRUE(copy.is_ok());
  char buffer[8];
  // The peek on the duplicate leaves "ping" queued, and the following read on the original
  // consumes it. This shows that both handles read one stream.
  IoResult read = receive_some(copy.value(), buffer, sizeof buffer, /*peek=*/true);
  EXPECT_EQ(std::string(buffer, read.bytes), "ping");
  read = receive_some(server.value(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, read.bytes), "ping");

  ASSERT_TRUE(set_receive_timeout(server.value(), 50).is_ok());
  // Nothing is pending, so the read waits 50 ms and fails with an error that is_timeout
  // recognises.
  read = receive_some(server.value(), buffer, sizeof buffer);
  EXPECT_TRUE(is_timeout(read.error));
  EXPECT_TRUE(set_no_delay(server.value()).is_ok());

  shutdown_write(client.value());
  // After the client shuts down writing, a read succeeds with zero bytes, which marks the end of
  // the stream.
  read = receive_some(server.value(), buffer, sizeof buffer);
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(read.bytes, 0u);  // end of stream
}

TEST(Socket, SendToAVanishedPeerIsReportedAsPeerGone) {
  Result<Listener> listener = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener.is_ok());
  Result<Socket> client = connect_tcp("127.0.0.1", listener->local_port(), 2000ms);
  ASSERT_TRUE(client.is_ok());
  PeerAddress peer;
  Result<Socket> server = listener->accept(&peer);
  ASSERT_TRUE(server.is_ok());
  client->close();
  // The first send may still be accepted; the reset it provokes fails the
  // following ones.
  IoResult sent;
  const std::string data(65536, 'x');
  // Sends 64 KiB up to 50 times, 10 ms apart, and stops at the first failed send.
  for (int i = 0; i < 50 && sent.ok(); ++i) {
    sent = send_all(server.value(), data.data(), data.size());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(is_peer_gone(sent.error)) << sent.error;
}

TEST(Socket, ConnectToAClosedPortFails) {
  uint16_t port;
  {
    // The listener lives only in this block, so its port is closed again before the connect.
    Result<Listener> listener = Listener::bind("127.0.0.1:0");
    ASSERT_TRUE(listener.is_ok());
    port = listener->local_port();
  }
  const Result<Socket> client = connect_tcp("127.0.0.1", port, 2000ms);
  ASSERT_FALSE(client.is_ok());
  EXPECT_NE(client.error().find("Failed to connect: "), std::string::npos) << client.error();
}

TEST(TimeoutMilliseconds, SecondsToCappedMilliseconds) {
  EXPECT_EQ(timeout_milliseconds(0), 0u);  // no time-out
  EXPECT_EQ(timeout_milliseconds(5), 5000u);
  // 4294967 seconds is 4294967000 ms, which still fits in 32 bits.
  EXPECT_EQ(timeout_milliseconds(4294967), 4294967000u);
  // 4294968 seconds would be 4294968000 ms, above 4294967295 (2^32 − 1), so the result is capped.
  EXPECT_EQ(timeout_milliseconds(4294968), 4294967295u);  // capped
  EXPECT_EQ(timeout_milliseconds(UINT64_MAX), 4294967295u);
}

}  // namespace
}  // namespace larkspire
