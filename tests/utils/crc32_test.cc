#include "utils/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace larkspire {
namespace {

TEST(Crc32, KnownCheckValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},                     // nothing hashed: the complement of all ones
      {"a", 0xE8B7BE43u},                    // one byte, tail loop only
      {"123456789", 0xCBF43926u},            // the standard check value of CRC-32/ISO-HDLC
      {std::string(32, '\0'), 0x190A55ADu},  // zero bytes still move the register
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32(c.input), c.crc) << '"' << c.input << '"';
  }
}

// The eight-byte fast path must agree with zlib's CRC-32 at every length and
// alignment, and running updates must compose like one call.
TEST(Crc32, AgreesWithZlibAcrossLengthsAlignmentsAndSplits) {
  std::mt19937 random(7);
  std::string data(300, '\0');
  for (char& c : data) c = static_cast<char>(random());
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t offset = 0; offset < 9; ++offset) {
    for (size_t length = 0; offset + length <= data.size(); length += 7) {
      const uint32_t expected = static_cast<uint32_t>(::crc32(0L, bytes + offset, length));
      ASSERT_EQ(crc32(bytes + offset, length), expected) << offset << "+" << length;
      const size_t split = length / 3;
      uint32_t state = crc32_update(CRC32_INIT, bytes + offset, split);
      state = crc32_update(state, bytes + offset + split, length - split);
      ASSERT_EQ(crc32_finish(state), expected) << "split at " << split;
    }
  }
}

// Where the processor folds with carry-less multiplication, the result must
// be the table's for every length around the folding steps (64-byte start,
// 64-byte rounds, 16-byte rounds, tail), every alignment and any register.
TEST(Crc32, FoldingAgreesWithTheTableAtEveryLengthAlignmentAndState) {
  std::mt19937 random(11);
  std::string data(4200, '\0');
  for (char& c : data) c = static_cast<char>(random());
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; offset + length <= data.size(); length += length < 300 ? 1 : 61) {
      const uint32_t state = static_cast<uint32_t>(random());
      ASSERT_EQ(crc32_update(state, bytes + offset, length),
                crc32_update_portable(state, bytes + offset, length))
          << offset << "+" << length;
    }
  }
}

}  // namespace
}  // namespace larkspire
