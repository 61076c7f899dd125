#include "web/conn_io.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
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

// A file's pieces gather in the buffer up to GATHER_LIMIT, so that a small
// file leaves with what was queued before it in one send; beyond the limit
// what is queued goes first. Whatever the piece size, the client receives
// every byte once, in order.
TEST(ConnWriter, FilePiecesGatherUpToTheLimit) {
  constexpr size_t LIMIT = ConnWriter::GATHER_LIMIT;
  struct Case {
    size_t file_size;
    size_t piece;
  };
  const Case cases[] = {
      {10240, 8192},                  // two pieces, both held until the flush
      {LIMIT - 4, LIMIT - 4},         // with the head, exactly the limit
      {3 * LIMIT + 5, 1000},          // many small pieces
      {3 * LIMIT + 5, LIMIT},         // pieces of the limit itself
      {3 * LIMIT + 5, LIMIT + 1},     // each piece beyond the limit
      {3 * LIMIT + 5, 5 * LIMIT},     // one piece larger than the file
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE("file " + std::to_string(c.file_size) + ", pieces of " + std::to_string(c.piece));
    std::string content(c.file_size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    Result<FileReader> file = FileReader::open(dir.write_file("body.bin", content).string());
    ASSERT_TRUE(file.is_ok());
    SocketPair pair;
    ConnWriter writer(pair.server);
    ASSERT_TRUE(writer.write("head").is_ok());
    std::string received;
    size_t queued = 4;
    for (;;) {
      const Result<size_t> read = writer.write_from(*file, c.piece);
      ASSERT_TRUE(read.is_ok());
      if (*read == 0) break;
      queued += *read;
      received += pair.client_received();
      // Never more held back than the limit, and nothing sent while the
      // whole answer fits.
      EXPECT_LE(queued - received.size(), LIMIT);
      if (queued <= LIMIT) {
        EXPECT_EQ(received, "");
      }
    }
    ASSERT_TRUE(writer.flush().is_ok());
    received += pair.client_received();
    EXPECT_EQ(received, "head" + content);
  }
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
