// Number parsing shared by the chunked decoder and the dialog file names.
#include "utils/ascii.h"

#include <gtest/gtest.h>

#include <optional>

namespace larkspire {
namespace {

TEST(ParseUnsignedHex, DigitsOfEitherCaseWithinSixtyFourBits) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+1a", 0x1a},
      {"DeadBeef", 0xdeadbeef},
      {"ffffffffffffffff", UINT64_MAX},
      {"0000000000000000000ffffffffffffffff", UINT64_MAX},  // leading zeros never overflow
      {"10000000000000000", std::nullopt},                  // 2^64
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"1g", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned_hex(c.text), c.value);
  }
}

}  // namespace
}  // namespace larkspire
