#include "web/compressed_body.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_dir.h"
#include "web/socket_pair.h"

namespace larkspire {
namespace {

using testing::SocketPair;
using testing::TempDir;

// Stands in for the compressor: hands back a 3-byte header alone first,
// then the pieces it was given with brackets around them, nothing at all
// for every third piece (kept for later), and "END" from finish().
class BracketEncoder {
 public:
  Status write(std::string_view piece) {
    pieces_seen.emplace_back(piece);
    pending_ += "[" + std::string(piece) + "]";
    return Status::ok();
  }
  std::vector<uint8_t> take_output() {
    if (!header_sent_) {
      header_sent_ = true;
      return bytes("HDR");
    }
    if (pieces_seen.size() % 3 == 0) return {};
    return bytes(std::exchange(pending_, ""));
  }
  Result<std::string> finish() { return std::exchange(pending_, "") + "END"; }

  std::vector<std::string> pieces_seen;

 private:
  static std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  bool header_sent_ = false;
  std::string pending_;
};

// Decodes a chunked body into its chunks; "!" marks a missing end.
std::vector<std::string> chunks_of(std::string body) {
  std::vector<std::string> chunks;
  for (;;) {
    const size_t line_end = body.find("\r\n");
    if (line_end == std::string::npos) return {"!"};
    const size_t size = std::stoul(body.substr(0, line_end), nullptr, 16);
    if (size == 0) {
      if (body.substr(line_end) != "\r\n\r\n") return {"!"};
      return chunks;
    }
    chunks.push_back(body.substr(line_end + 2, size));
    if (body.substr(line_end + 2 + size, 2) != "\r\n") return {"!"};
    body.erase(0, line_end + 2 + size + 2);
  }
}

TEST(SendCompressedBody, EveryPieceGoesThroughTheEncoderAndOutAsAChunk) {
  TempDir dir;
  const auto path = dir.write_file("f.txt", "abcdefghij");
  Result<FileReader> file = FileReader::open(path);
  ASSERT_TRUE(file.is_ok());
  SocketPair pair;
  ConnWriter writer(pair.server);
  BracketEncoder encoder;

  const BodyResult result = send_compressed_body(encoder, file.value(), writer, 3);
  ASSERT_TRUE(result.complete);
  EXPECT_EQ(encoder.pieces_seen, (std::vector<std::string>{"abc", "def", "ghi", "j"}));
  // The header travels alone (the first piece's output waits for the next
  // call); an empty output sends no chunk, which would end the body.
  const std::vector<std::string> expected{"HDR", "[abc][def]", "[ghi][j]", "END"};
  const std::string received = pair.client_received();
  EXPECT_EQ(chunks_of(received), expected) << received;
  EXPECT_EQ(result.bytes, 3u + 10u + 8u + 3u);  // payload bytes, not framing
}

TEST(SendCompressedBody, EmptyFileSendsHeaderAndFinishOnly) {
  TempDir dir;
  const auto path = dir.write_file("empty.txt", "");
  Result<FileReader> file = FileReader::open(path);
  ASSERT_TRUE(file.is_ok());
  SocketPair pair;
  ConnWriter writer(pair.server);
  BracketEncoder encoder;
  const BodyResult result = send_compressed_body(encoder, file.value(), writer, 8);
  ASSERT_TRUE(result.complete);
  EXPECT_EQ(chunks_of(pair.client_received()), std::vector<std::string>{"END"});
  EXPECT_EQ(result.bytes, 3u);
}

TEST(SendCompressedBody, VanishedClientIsReported) {
  TempDir dir;
  const auto path = dir.write_file("f.txt", std::string(100000, 'z'));
  Result<FileReader> file = FileReader::open(path);
  ASSERT_TRUE(file.is_ok());
  SocketPair pair;
  pair.client.close();
  ConnWriter writer(pair.server);
  BracketEncoder encoder;
  const BodyResult result = send_compressed_body(encoder, file.value(), writer, 4096);
  EXPECT_FALSE(result.complete);
  EXPECT_TRUE(result.client_gone);
}

}  // namespace
}  // namespace larkspire
