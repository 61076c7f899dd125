#include "web/conn_io.h"

#include <gtest/gtest.h>

#include "web/socket_pair.h"

namespace larkspire {
namespace {

using testing::SocketPair;

TEST(ConnWriter, SmallWritesWaitForFlush) {
  SocketPair pair;
  ConnWriter writer(pair.server);
  ASSERT_TRUE(writer.write("head").is_ok());
  ASSERT_TRUE(writer.write("body").is_ok());
  EXPECT_EQ(pair.client_received(), "");
  ASSERT_TRUE(writer.flush().is_ok());
  EXPECT_EQ(pair.client_received(), "headbody");
}

TEST(ConnWriter, LargeWritesKeepTheOrder) {
  SocketPair pair;
  ConnWriter writer(pair.server);
  const std::string big(3 * ConnWriter::BUFFER_SIZE + 7, 'b');
  const std::string almost_full(ConnWriter::BUFFER_SIZE - 1, 'c');
  ASSERT_TRUE(writer.write("first").is_ok());
  ASSERT_TRUE(writer.write(big).is_ok());  // bypasses the buffer after "first"
  ASSERT_TRUE(writer.write(almost_full).is_ok());
  ASSERT_TRUE(writer.write("xy").is_ok());  // does not fit: buffer goes first
  ASSERT_TRUE(writer.flush().is_ok());
  EXPECT_EQ(pair.client_received(), "first" + big + almost_full + "xy");
}

TEST(ConnWriter, ExactlyFullBufferIsSent) {
  SocketPair pair;
  ConnWriter writer(pair.server);
  const std::string full(ConnWriter::BUFFER_SIZE, 'f');
  ASSERT_TRUE(writer.write(full).is_ok());
  EXPECT_EQ(pair.client_received(), full);
}

TEST(ConnWriter, VanishedPeerIsReportedAsClientGone) {
  SocketPair pair;
  pair.client.close();
  ConnWriter writer(pair.server);
  ASSERT_TRUE(writer.write("x").is_ok());  // only buffered
  const Status status = writer.flush();
  ASSERT_FALSE(status.is_ok());
  EXPECT_TRUE(writer.client_gone());
  EXPECT_NE(status.message().find("Failed to write response: "), std::string::npos);
}

TEST(ConnReader, FillConsumeAndRead) {
  SocketPair pair;
  ConnReader reader(pair.server, 4);
  ASSERT_TRUE(pair.client_send("abcdefgh"));
  IoResult r = reader.fill();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 4u);  // at most read_size per socket read
  EXPECT_EQ(reader.buffered(), "abcd");
  reader.consume(1);
  r = reader.fill();
  EXPECT_EQ(reader.buffered(), "bcdefgh");  // appended, start kept
  reader.consume(3);

  char out[16];
  r = reader.read(out, sizeof out);  // buffered bytes first, nothing more
  EXPECT_EQ(std::string(out, r.bytes), "efgh");
  EXPECT_TRUE(reader.buffered().empty());
  ASSERT_TRUE(pair.client_send("ij"));
  r = reader.read(out, sizeof out);  // then straight from the socket
  EXPECT_EQ(std::string(out, r.bytes), "ij");
}

TEST(ConnReader, FillAvailableNeverWaits) {
  SocketPair pair;  // no receive time-out: a waiting read would hang
  ConnReader reader(pair.server, 4);
  IoResult r = reader.fill_available();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(is_timeout(r.error));
  EXPECT_EQ(reader.buffered(), "");

  ASSERT_TRUE(pair.client_send("abcdef"));
  r = reader.fill_available();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(reader.buffered(), "abcd");  // at most read_size, as fill()
  reader.consume(3);
  r = reader.fill_available();
  EXPECT_EQ(reader.buffered(), "def");  // appended after what is unconsumed
  pair.client.close();
  r = reader.fill_available();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 0u);  // the peer's close
}

TEST(ConnReader, PeerCloseReadsZeroBytes) {
  SocketPair pair;
  ConnReader reader(pair.server, 16);
  pair.client.close();
  const IoResult r = reader.fill();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 0u);
}

TEST(ConnReader, ReceiveTimeoutIsAReadError) {
  SocketPair pair;
  ASSERT_TRUE(set_receive_timeout(pair.server, 50).is_ok());
  ConnReader reader(pair.server, 16);
  const IoResult r = reader.fill();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(is_timeout(r.error));
}

}  // namespace
}  // namespace larkspire
