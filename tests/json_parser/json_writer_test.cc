/*
 * Checks the JSON writer from three sides: how to_json_text lays out parsed values, how
 * append_json_double spells doubles, and how strings are escaped or repaired before writing. The
 * helpers rewrite and double_text run parsed text or a bare double through the writer. Several
 * tests feed the output back into json_parser::parse, so each text must also read back as the same
 * value. The random and edge-value loops check every exponent range against that round trip, not
 * only the listed rows.
 */
#include "json_parser/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json_parser/json_parser.h"

namespace larkspire {
namespace {

// On a parse failure the expectation records the error and an empty string comes back, so the
// caller's comparison fails without reading the value of a failed result.
std::string rewrite(const std::string& text) {
  JsonParseResult result = json_parser::parse(text);
  EXPECT_TRUE(result.is_ok()) << text << ": " << result.error().message;
  return result.is_ok() ? to_json_text(result.value()) : "";
}

// Starts from an empty string, so the comparison sees only the number text that append_json_double
// appended.
std::string double_text(double v) {
  std::string out;
  append_json_double(v, &out);
  return out;
}

TEST(ToJsonText, Layout) {
  struct Row {
    const char* what;
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"members sorted at every level, one space after ',' and ':'",
       R"({"b":1,"a":[true,null],"c":{"z":"x","y":2.5}})",
       R"({"a": [true, null], "b": 1, "c": {"y": 2.5, "z": "x"}})"},
      {"byte order: upper case first, a prefix before its extensions", R"({"a":1,"B":2,"ab":3})",
       R"({"B": 2, "a": 1, "ab": 3})"},
      {"empty containers", R"([[],{},[{}]])", R"([[], {}, [{}]])"},
      {"no indentation survives", "[\n  1,\n  {\"k\" :\t\"v\"}\n]", R"([1, {"k": "v"}])"},
      {"keys are escaped like strings", R"({"a\"b\n":0})", R"({"a\"b\n": 0})"},
      {"integers", "[-5, 0, 9223372036854775807]", "[-5, 0, 9223372036854775807]"},
      {"floats with integral values have no point", "[2.0, 1e2, -3.0e0]", "[2, 100, -3]"},
  };
  // The trace names the layout rule of the failing row, since several rows share similar inputs.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(rewrite(row.input), row.expected);
  }
}

TEST(ToJsonText, WritingTwiceGivesTheSameText) {
  // The first pass makes the text canonical, with sorted keys, single spaces and -0.5 spelled out.
  // A second pass over that output must change nothing.
  const std::string text = rewrite(R"({"z":{"q":[1,{"b":0,"a":1}]},"y":"\u00e9","x":-0.5})");
  EXPECT_EQ(rewrite(text), text);
}

TEST(ToJsonText, StringsRoundTripEveryControlByte) {
  std::string all;
  // Every byte from 0x00 to 0x7F is included, so each control byte, the quote and the backslash
  // all take their escape path. Multi-byte UTF-8 sequences of two, three and four bytes follow,
  // and they must pass through unchanged.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80";
  const std::string text = to_json_text(JsonValue::string(all));
  JsonParseResult back = json_parser::parse(text);
  ASSERT_TRUE(back.is_ok()) << back.error().message;
  EXPECT_EQ(back.value().as_string(), all);
}

TEST(JsonDouble, Formatting) {
  struct Row {
    double value;
    const char* expected;
  };
  const Row rows[] = {
      // Positional, shortest digits.
      {1.0, "1"},
      {0.6, "0.6"},
      {2.5, "2.5"},
      {-5.25, "-5.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1e18, "1000000000000000000"},
      {-9223372036854774784.0, "-9223372036854775000"},
      {1e-30, "0.000000000000000000000000000001"},
      {1.5e15, "1500000000000000"},
      {0.0, "0"},
      {-0.0, "-0"},
      // Positional text that would not read back gets an exponent: integral
      // values from 2^63 up (they would read back as out-of-range integers),
      // more than 30 fraction digits, more than 30 integer digits.
      {9223372036854775808.0, "9.223372036854776e18"},
      // -2^63 itself is in range, but its shortest digits padded with zeros
      // (-9223372036854776000) are not.
      {-9223372036854775808.0, "-9.223372036854776e18"},
      {1e21, "1e21"},
      {-1e21, "-1e21"},
      {1e30, "1e30"},
      {1e-31, "1e-31"},
      {1.2345678901234568e-15, "1.2345678901234568e-15"},
      {1.5e-40, "1.5e-40"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // Non-finite values.
      {HUGE_VAL, "1e400"},
      {-HUGE_VAL, "-1e400"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  // The expected text doubles as the trace label, because several values differ only in sign or
  // exponent.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(double_text(row.value), row.expected);
  }
}

// The text of a double reads back to the same double and writes the same
// text again (an integral value may come back as an Integer of equal value).
void expect_double_round_trip(double v) {
  const std::string text = double_text(v);
  JsonParseResult back = json_parser::parse(text);
  ASSERT_TRUE(back.is_ok()) << text << ": " << back.error().message;
  // Integral text such as "100" reads back as an Integer; as_number still yields it as a double,
  // so both kinds compare the same way.
  const double read = *back.value().as_number();
  // Zero is compared by value because the text "-0" reads back as a zero that writes as "0", as
  // the last check expects.
  if (v == 0) {
    EXPECT_EQ(read, 0.0) << text;
  } else {
    // A byte comparison demands the exact same double, down to the last bit of the mantissa.
    EXPECT_EQ(std::memcmp(&read, &v, sizeof v), 0) << text;
  }
  EXPECT_EQ(to_json_text(back.value()), v == 0 ? "0" : text);
}

TEST(JsonDouble, RandomDoublesReadBackExactly) {
  // A fixed seed makes every run test the same 200,000 values, so a failure can be reproduced.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200'000; ++i) {
    // Raw 64-bit patterns reach subnormals, the largest finite values and both infinities. NaN
    // patterns are skipped because they write as "null", which holds no number to compare.
    const uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isnan(v)) continue;
    expect_double_round_trip(v);
  }
  // Values of every magnitude with few digits, where positional text is used.
  for (int e = -40; e <= 40; ++e) {
    // Short mantissas from 1e-40 to 1e40 cross both switch points of the formatter. For example,
    // 1.5e15 stays positional, while 1.5e-40 needs an exponent.
    for (const double m : {1.0, 1.5, 3.0, 9.999, 123.456}) {
      expect_double_round_trip(m * std::pow(10.0, e));
      expect_double_round_trip(-m * std::pow(10.0, e));
    }
  }
  // Integral values, where the text reads back as an Integer, up to and
  // past the signed 64-bit bounds.
  for (int i = 0; i < 20'000; ++i) {
    // Casting a random int64 rounds it to the nearest double, giving integral values up to about
    // ±2^63 whose text reads back as an Integer.
    expect_double_round_trip(static_cast<double>(static_cast<int64_t>(random())));
  }
  // The edges are ±2^63, where integral text would leave the int64 range, and 2^53, above which
  // consecutive doubles are more than one apart. Fifty steps each way with nextafter cover both
  // sides of each edge.
  for (const double edge : {9223372036854775808.0, -9223372036854775808.0, 9007199254740992.0}) {
    double up = edge, down = edge;
    for (int i = 0; i < 50; ++i) {
      expect_double_round_trip(up);
      expect_double_round_trip(down);
      up = std::nextafter(up, HUGE_VAL);
      down = std::nextafter(down, -HUGE_VAL);
    }
  }
  // Infinities are written as ±1e400, which must overflow back to infinity when read.
  expect_double_round_trip(HUGE_VAL);
  expect_double_round_trip(-HUGE_VAL);
}

TEST(JsonEscape, Table) {
  struct Row {
    const char* what;
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"plain text is copied", "hello world", "hello world"},
      {"quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"tab", "\t", "\\t"},
      {"line feed", "\n", "\\n"},
      {"carriage return", "\r", "\\r"},
      {"NUL", std::string("\0", 1), "\\u0000"},
      {"backspace has no short form", "\b", "\\u0008"},
      {"form feed has no short form", "\f", "\\u000c"},
      {"escape byte, lowercase hex", "\x1b", "\\u001b"},
      {"last control", "\x1f", "\\u001f"},
      {"slash, DEL and space are copied", "/\x7f ", "/\x7f "},
      {"non-ASCII is copied", "\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80"},
      {"mixed", "a\"b\\c\td\ne\x1b/\xC3\xA9", "a\\\"b\\\\c\\td\\ne\\u001b/\xC3\xA9"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Only the quote, the backslash and bytes below 0x20 change. Bytes from 0x20 up, DEL and
    // non-ASCII bytes are copied as they are.
    EXPECT_EQ(json_escape(row.input), row.expected);
  }
}

TEST(JsonEscape, AppendsToExistingText) {
  std::string out = "{\"content\": \"";
  // The escaped text is appended after the existing prefix, and no quotes are added around it; the
  // caller supplies them. Parsing the result confirms the pieces form valid JSON.
  append_json_escaped("say \"hi\"\n", &out);
  out += "\"}";
  EXPECT_EQ(out, "{\"content\": \"say \\\"hi\\\"\\n\"}");
  EXPECT_TRUE(json_parser::parse(out).is_ok());
}

TEST(LossyDecoding, Table) {
  // These three bytes are the UTF-8 encoding of U+FFFD, which replaces each invalid part of the
  // input.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    const char* what;
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"one bad byte between letters",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"valid input is unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"truncated sequence is one subpart", "\xE2\x82", fffd},
      {"truncated sequence before ASCII",
       "\xE2\x82"
       "A",
       fffd + "A"},
      {"truncated 4-byte sequence", "\xF0\x9F\x98", fffd},
      {"lone continuation bytes, one each", "\x80\x80", fffd + fffd},
      {"overlong lead bytes, one each", "\xC0\xAF", fffd + fffd},
      {"encoded surrogate: lead alone, then each byte", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"F5 and above never start a sequence", "\xF5\x80", fffd + fffd},
      {"NUL is valid", std::string("\0", 1), std::string("\0", 1)},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A truncated but otherwise valid prefix becomes one replacement. A byte that cannot start or
    // continue a sequence becomes one replacement of its own, so "\xF4\x90\x80\x80" yields four.
    EXPECT_EQ(decode_utf8_lossy(row.input), row.expected);
  }
}

}  // namespace
}  // namespace larkspire
