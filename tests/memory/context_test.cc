// The context map bytes and the retrieval boost derived from them.
#include "memory/context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace larkspire {
namespace {

struct MapCase {
  const char* what;
  std::string bytes;
  ContextMap expected;
};

class ContextMapParse : public ::testing::TestWithParam<MapCase> {};

TEST_P(ContextMapParse, ReadsTheEntriesThatFit) {
  EXPECT_EQ(parse_context_map(GetParam().bytes), GetParam().expected);
}

// Entry {"a": 2.0} and entry {"b": -1.0} in bytes.
const std::string ENTRY_A(
    "\x01\x00"
    "a"
    "\x00\x00\x00\x40",
    7);
const std::string ENTRY_B(
    "\x01\x00"
    "b"
    "\x00\x00\x80\xBF",
    7);

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextMapParse,
    ::testing::Values(
        // Empty input and single bytes of any value are the empty map.
        MapCase{"empty", "", {}}, MapCase{"zero byte", std::string(1, '\0'), {}},
        MapCase{"one non-zero byte", "\x05", {}},
        MapCase{"two entries",
                std::string("\x02\x00", 2) + ENTRY_A + ENTRY_B,
                {{"a", 2.0f}, {"b", -1.0f}}},
        // The count bounds how many entries are read; extra bytes are ignored.
        MapCase{
            "count below entries", std::string("\x01\x00", 2) + ENTRY_A + ENTRY_B, {{"a", 2.0f}}},
        // A count above the entries present stops at the end.
        MapCase{"count above entries", std::string("\x05\x00", 2) + ENTRY_A, {{"a", 2.0f}}},
        // An entry whose value would pass the end is dropped, earlier kept.
        MapCase{"value cut short",
                std::string("\x02\x00", 2) + ENTRY_A + ENTRY_B.substr(0, 5),
                {{"a", 2.0f}}},
        // A key length passing the end stops the read.
        MapCase{"key cut short",
                std::string("\x02\x00", 2) + ENTRY_A + std::string("\x09\x00b", 3),
                {{"a", 2.0f}}},
        // A key that is not UTF-8 stops the read; the entries before remain.
        MapCase{"invalid key",
                std::string("\x03\x00", 2) + ENTRY_A +
                    std::string("\x01\x00\xFF\x00\x00\x00\x40", 7) + ENTRY_B,
                {{"a", 2.0f}}},
        // A repeated key keeps the later value.
        MapCase{"repeated key",
                std::string("\x02\x00", 2) + ENTRY_A +
                    std::string("\x01\x00"
                                "a"
                                "\x00\x00\x40\x40",
                                7),
                {{"a", 3.0f}}}),
    [](const ::testing::TestParamInfo<MapCase>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(ContextMap, SerialisesToBytesThatParseBack) {
  const ContextMap map{{"topic", 12.5f}, {"ключ", -3.25f}};
  EXPECT_EQ(parse_context_map(serialize_context_map(map)), map);
  EXPECT_EQ(serialize_context_map({}), std::string(1, '\0'));
  EXPECT_EQ(serialize_context_map({{"a", 2.0f}}), std::string("\x01\x00", 2) + ENTRY_A);
}

TEST(ContextMap, OverlongKeyIsLeftOut) {
  const ContextMap map{{std::string(70000, 'k'), 1.0f}, {"ok", 2.0f}};
  EXPECT_EQ(parse_context_map(serialize_context_map(map)), (ContextMap{{"ok", 2.0f}}));
}

TEST(ContextBoost, IsOnePlusAHundredthOfTheSumWithinItsBounds) {
  EXPECT_EQ(context_boost({}), 1.0f);
  EXPECT_EQ(context_boost({{"a", 25.0f}}), 1.25f);
  // Capped at 1.5 above, at 0.5 below.
  EXPECT_EQ(context_boost({{"a", 40.0f}, {"b", 30.0f}}), 1.5f);
  EXPECT_EQ(context_boost({{"a", -75.0f}}), 0.5f);
  EXPECT_EQ(context_boost({{"a", -20.0f}}), 0.8f);
  // Infinite and NaN sums land on the bounds instead of spreading.
  EXPECT_EQ(context_boost({{"a", -std::numeric_limits<float>::infinity()}}), 0.5f);
  EXPECT_EQ(context_boost({{"a", std::nanf("")}}), 1.5f);
}

}  // namespace
}  // namespace larkspire
