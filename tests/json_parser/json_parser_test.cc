#include "json_parser/json_parser.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "json_parser/json_writer.h"
#include "support/utf8_reference.h"

namespace larkspire {
namespace {

using json_parser::parse;

JsonParseResult parse_text(const std::string& text) {
  return parse(text.data(), text.size());
}

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------------------
// Documents that parse: the kind of the top-level value and how the writer
// renders it (a compact way to pin the whole tree).

struct Accepted {
  const char* what;
  std::string input;
  JsonKind kind;
  std::string text;
};

const char* kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null:
      return "Null";
    case JsonKind::Bool:
      return "Bool";
    case JsonKind::Integer:
      return "Integer";
    case JsonKind::Float:
      return "Float";
    case JsonKind::String:
      return "String";
    case JsonKind::Array:
      return "Array";
    case JsonKind::Object:
      return "Object";
  }
  return "?";
}

TEST(JsonParse, AcceptedDocuments) {
  const std::vector<Accepted> rows = {
      // The three literals and the whitespace set around a value.
      {"true", "true", JsonKind::Bool, "true"},
      {"false", "false", JsonKind::Bool, "false"},
      {"null", "null", JsonKind::Null, "null"},
      {"all four whitespace bytes", " \t\r\n1\n\r\t ", JsonKind::Integer, "1"},
      // A byte-order mark is skipped once.
      {"BOM before a value", "\xEF\xBB\xBF[1]", JsonKind::Array, "[1]"},
      {"BOM then whitespace", "\xEF\xBB\xBF \n{}", JsonKind::Object, "{}"},
      // Numbers: no fraction and no exponent make an Integer.
      {"zero", "0", JsonKind::Integer, "0"},
      {"minus zero is Integer 0", "-0", JsonKind::Integer, "0"},
      {"negative integer", "-123", JsonKind::Integer, "-123"},
      {"largest int64", "9223372036854775807", JsonKind::Integer, "9223372036854775807"},
      {"smallest int64", "-9223372036854775808", JsonKind::Integer, "-9223372036854775808"},
      {"18 digits take the fast path", "999999999999999999", JsonKind::Integer,
       "999999999999999999"},
      {"19 digits take the checked path", "1000000000000000000", JsonKind::Integer,
       "1000000000000000000"},
      {"1.0 is a Float", "1.0", JsonKind::Float, "1"},
      {"1e0 is a Float", "1e0", JsonKind::Float, "1"},
      {"minus zero float", "-0.0", JsonKind::Float, "-0"},
      {"fraction", "0.5", JsonKind::Float, "0.5"},
      {"upper-case exponent with plus", "1E+2", JsonKind::Float, "100"},
      {"negative exponent", "25e-1", JsonKind::Float, "2.5"},
      {"zero with a huge exponent", "0e9999", JsonKind::Float, "0"},
      {"30 integer digits with a fraction", std::string(30, '1') + ".5", JsonKind::Float,
       "1.111111111111111e29"},
      {"30 fraction digits", "0." + std::string(29, '0') + "1", JsonKind::Float,
       "0." + std::string(29, '0') + "1"},
      {"exactly 64 bytes of number text", std::string(30, '1') + "." + std::string(30, '1') + "e12",
       JsonKind::Float, "1.1111111111111112e41"},
      {"overflow becomes +infinity", "1e400", JsonKind::Float, "1e400"},
      {"overflow keeps the sign", "-1e400", JsonKind::Float, "-1e400"},
      {"just above the largest double", "1.7976931348623159e308", JsonKind::Float, "1e400"},
      {"underflow becomes zero", "1e-400", JsonKind::Float, "0"},
      {"underflow below 0.000...", "0.0000001e-9999", JsonKind::Float, "0"},
      {"4-digit exponent", "1e1234", JsonKind::Float, "1e400"},
      // Strings.
      {"empty string", "\"\"", JsonKind::String, "\"\""},
      {"raw line feed and tab pass", "\"a\tb\nc\"", JsonKind::String, "\"a\\tb\\nc\""},
      {"raw control bytes and DEL pass", "\"\x01\x1f\x7f\"", JsonKind::String,
       "\"\\u0001\\u001f\x7f\""},
      {"simple escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", JsonKind::String,
       "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\""},
      {"\\u0000 gives a NUL byte", "\"\\u0000\"", JsonKind::String, "\"\\u0000\""},
      {"2- and 3-byte escapes, mixed-case hex", "\"\\u00e9\\u20aC\"", JsonKind::String,
       "\"\xC3\xA9\xE2\x82\xAC\""},
      {"surrogate pair", "\"\\uD83D\\uDE00\"", JsonKind::String, "\"\xF0\x9F\x98\x80\""},
      {"highest pair", "\"\\uDBFF\\uDFFF\"", JsonKind::String, "\"\xF4\x8F\xBF\xBF\""},
      {"raw UTF-8", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", JsonKind::String,
       "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"raw UTF-8 around escapes", "\"\xC3\xA9\\n\xC3\xA9\"", JsonKind::String,
       "\"\xC3\xA9\\n\xC3\xA9\""},
      {"long string crosses the 16-byte scan", "\"" + std::string(40, 'x') + "\\\"" + "\"",
       JsonKind::String, "\"" + std::string(40, 'x') + "\\\"\""},
      // Containers.
      {"empty array", "[ ]", JsonKind::Array, "[]"},
      {"empty object", "{ }", JsonKind::Object, "{}"},
      {"nested", "[1,[2,[3]],{\"a\":[]}]", JsonKind::Array, "[1, [2, [3]], {\"a\": []}]"},
      {"spaces everywhere", " { \"a\" : [ 1 , 2 ] , \"b\" : { } } ", JsonKind::Object,
       "{\"a\": [1, 2], \"b\": {}}"},
      {"later duplicate replaces earlier", "{\"a\":1,\"a\":2}", JsonKind::Object, "{\"a\": 2}"},
      {"duplicate keeps the later container", "{\"a\":[1],\"b\":0,\"a\":{\"x\":1}}",
       JsonKind::Object, "{\"a\": {\"x\": 1}, \"b\": 0}"},
      {"members come out in key byte order", "{\"b\":1,\"a\":2,\"B\":3,\"ab\":4}", JsonKind::Object,
       "{\"B\": 3, \"a\": 2, \"ab\": 4, \"b\": 1}"},
      {"keys compare as unsigned bytes", "{\"\xC3\xA9\":1,\"z\":2}", JsonKind::Object,
       "{\"z\": 2, \"\xC3\xA9\": 1}"},
      {"empty key", "{\"\":1}", JsonKind::Object, "{\"\": 1}"},
      {"keys are compared decoded", "{\"\\u0061\":1,\"a\":2}", JsonKind::Object, "{\"a\": 2}"},
  };
  for (const Accepted& row : rows) {
    SCOPED_TRACE(row.what);
    JsonParseResult result = parse_text(row.input);
    ASSERT_TRUE(result.is_ok()) << result.error().message << " at " << result.error().position;
    EXPECT_STREQ(kind_name(result.value().kind()), kind_name(row.kind));
    EXPECT_EQ(to_json_text(result.value()), row.text);
  }
}

// ---------------------------------------------------------------------------
// Documents that fail: the fixed message and the byte position.
//
// Four messages of the parser cannot be produced and have no row: "Invalid
// Unicode scalar value" (a \u escape that is not a surrogate is always a
// scalar value), "Invalid Unicode scalar value from surrogate pair" (a valid
// pair always lies in U+10000..U+10FFFF), "Invalid number encoding" (number
// text is ASCII by its grammar) and "Float out of range" (out-of-range
// magnitudes become an infinity or zero, as the rows below show).

struct Refused {
  const char* what;
  std::string input;
  const char* message;
  uint64_t position;
};

TEST(JsonParse, RefusedDocuments) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Refused> rows = {
      // Top level.
      {"empty input", "", "Empty JSON document", 0},
      {"only whitespace", "   ", "Empty JSON document", 0},
      {"only a BOM", bom, "Empty JSON document", 0},
      {"BOM and whitespace", bom + " \r\n", "Empty JSON document", 0},
      {"positions count the BOM", bom + "[1,]", "Invalid start of value", 6},
      {"a second BOM is not skipped", bom + bom + "1", "Invalid start of value", 3},
      {"partial BOM", "\xEF\xBB", "Invalid start of value", 0},
      {"literal then more", "nulls", "Trailing characters after JSON document", 4},
      {"literal runs into a letter", "truex", "Trailing characters after JSON document", 4},
      {"two values", "1 2", "Trailing characters after JSON document", 2},
      {"text after a container", "[1] x", "Trailing characters after JSON document", 4},
      {"form feed is not whitespace", "\f1", "Invalid start of value", 0},
      // A value is expected.
      {"open array", "[", "Empty value or unexpected EOF", 1},
      {"after a comma", "[1, ", "Empty value or unexpected EOF", 4},
      {"open object", "{", "Empty value or unexpected EOF", 1},
      {"after a colon", "{\"a\":", "Empty value or unexpected EOF", 5},
      {"unknown byte", "x", "Invalid start of value", 0},
      {"plus sign", "+1", "Invalid start of value", 0},
      {"bare fraction", ".5", "Invalid start of value", 0},
      {"closing bracket", "]", "Invalid start of value", 0},
      {"trailing comma in array", "[1,]", "Invalid start of value", 3},
      {"leading comma in array", "[,1]", "Invalid start of value", 1},
      {"trailing comma in object", "{\"a\":1,}", "Invalid start of value", 7},
      {"double colon", "{\"a\"::1}", "Invalid start of value", 5},
      {"single quotes", "'a'", "Invalid start of value", 0},
      // Literals.
      {"truncated true", "tru", "Truncated literal", 0},
      {"truncated null in array", "[nul", "Truncated literal", 1},
      {"too short even though wrong", "[t]", "Truncated literal", 1},
      {"truncated false", "fals", "Truncated literal", 0},
      {"wrong case", "trUe", "Invalid literal", 0},
      {"wrong letter in false", "[1, falsy]", "Invalid literal", 4},
      {"wrong null", "nulL", "Invalid literal", 0},
      // Strings.
      {"unterminated", "\"abc", "Unterminated string", 4},
      {"only a quote", "\"", "Unterminated string", 1},
      {"unterminated after an escape", "\"a\\nb", "Unterminated string", 5},
      {"input ends after a backslash", "\"a\\", "Dangling escape sequence", 3},
      {"unknown escape letter", "\"\\x\"", "Unknown escape character", 2},
      {"escaped single quote", "\"\\'\"", "Unknown escape character", 2},
      {"input ends in hex digits", "\"\\u12", "Truncated unicode escape", 5},
      {"quote among hex digits", "\"\\u12\"", "Invalid hex digit in unicode escape", 5},
      {"letter among hex digits", "\"\\u12G4\"", "Invalid hex digit in unicode escape", 5},
      {"lone low surrogate", "\"\\uDE00\"", "Unpaired low surrogate is invalid", 1},
      {"low surrogate after text", "\"ab\\uDFFF\"", "Unpaired low surrogate is invalid", 3},
      {"high surrogate then quote", "\"\\uD83D\"",
       "High surrogate must be followed by low surrogate", 1},
      {"high surrogate at end", "\"\\uD83D", "High surrogate must be followed by low surrogate", 1},
      {"high surrogate then text", "\"x\\uD83Dx\"",
       "High surrogate must be followed by low surrogate", 2},
      {"high surrogate then other escape", "\"\\uD83D\\n\"", "Expected \\u after high surrogate",
       1},
      {"high surrogate then lone backslash", "\"\\uD83D\\", "Expected \\u after high surrogate", 1},
      {"second escape not low", "\"\\uD83D\\u0041\"", "Invalid low surrogate in pair", 8},
      {"two high surrogates", "\"\\uD83D\\uD83D\"", "Invalid low surrogate in pair", 8},
      {"second escape truncated", "\"\\uD83D\\uDE0", "Truncated unicode escape", 12},
      {"second escape bad hex", "\"\\uD83D\\uDEZ0\"", "Invalid hex digit in unicode escape", 11},
      {"invalid byte, at the closing quote", "\"\xFF\"", "String contains invalid UTF-8 sequences",
       2},
      {"truncated sequence", "\"a\xC3\"", "String contains invalid UTF-8 sequences", 3},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "String contains invalid UTF-8 sequences", 4},
      {"overlong form", "\"\xC0\xAF\"", "String contains invalid UTF-8 sequences", 3},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "String contains invalid UTF-8 sequences", 5},
      {"raw lead byte before an escape", "\"\xC3\\u00A9\"",
       "String contains invalid UTF-8 sequences", 8},
      {"stray continuation after an escape", "\"\\u00C3\xA9\"",
       "String contains invalid UTF-8 sequences", 8},
      {"bad escape wins over bad UTF-8", "\"\xFF\\x\"", "Unknown escape character", 3},
      {"unterminated wins over bad UTF-8", "\"\xFF", "Unterminated string", 2},
      // Numbers.
      {"minus alone", "-", "Missing digits after minus sign", 1},
      {"minus then letter", "-a", "Missing digits after minus sign", 1},
      {"minus then point", "[-.5]", "Missing digits after minus sign", 2},
      {"leading zero", "01", "Leading zero in number", 1},
      {"leading zero after minus", "-01", "Leading zero in number", 2},
      {"double zero", "00", "Leading zero in number", 1},
      {"hex is not a number", "0x1", "Trailing characters after JSON document", 1},
      {"31 integer digits", std::string(31, '1'), "Integer part too long", 31},
      {"31 integer digits after minus", "-" + std::string(31, '9'), "Integer part too long", 32},
      {"point at end", "1.", "No digits after decimal point", 1},
      {"point before exponent", "[1.e5]", "No digits after decimal point", 2},
      {"31 fraction digits", "0." + std::string(31, '1'), "Fractional part too long", 33},
      {"exponent marker at end", "1e", "No digits in exponent", 1},
      {"exponent sign at end", "1e+", "No digits in exponent", 2},
      {"exponent sign then letter", "1E-x", "No digits in exponent", 2},
      {"exponent marker then letter", "[1ex]", "No digits in exponent", 2},
      {"five exponent digits", "1e12345", "Exponent too long", 7},
      {"65th byte is an exponent digit",
       "-" + std::string(30, '1') + "." + std::string(30, '1') + "e-1234", "Number buffer overflow",
       64},
      {"65th byte without a sign", std::string(30, '1') + "." + std::string(30, '1') + "e1234",
       "Number buffer overflow", 64},
      {"int64 max plus one", "9223372036854775808", "Integer out of range", 0},
      {"int64 min minus one", "-9223372036854775809", "Integer out of range", 0},
      {"30-digit integer", "[1, " + std::string(30, '9') + "]", "Integer out of range", 4},
      // Arrays.
      {"missing comma", "[1 2]", "Expected ',' or ']' after array element", 3},
      {"input ends after element", "[1", "Expected ',' or ']' after array element", 2},
      {"wrong closer", "[1}", "Expected ',' or ']' after array element", 2},
      {"number runs into a literal", "[1true]", "Expected ',' or ']' after array element", 2},
      // Objects.
      {"number as key", "{1:2}", "JSON object keys must be strings", 2},
      {"array as key, reported after it", "{[1, 2]:3}", "JSON object keys must be strings", 7},
      {"error inside a key value comes first", "{[1,]:2}", "Invalid start of value", 4},
      {"missing colon", "{\"a\" 1}", "Unexpected character", 5},
      {"input ends before colon", "{\"a\"  ", "Unexpected end of input", 6},
      {"comma instead of colon", "{\"a\",1}", "Unexpected character", 4},
      {"missing comma between members", "{\"a\":1 \"b\":2}",
       "Expected ',' or '}' after object member", 7},
      {"input ends after member", "{\"a\":1", "Expected ',' or '}' after object member", 6},
      {"wrong closer in object", "{\"a\":1]", "Expected ',' or '}' after object member", 6},
      {"empty member", "{,}", "Invalid start of value", 1},
  };
  for (const Refused& row : rows) {
    SCOPED_TRACE(row.what);
    JsonParseResult result = parse_text(row.input);
    ASSERT_FALSE(result.is_ok()) << to_json_text(result.value());
    EXPECT_EQ(result.error().message, row.message);
    EXPECT_EQ(result.error().position, row.position);
  }
}

// ---------------------------------------------------------------------------
// Limits at and just past their bound.

TEST(JsonParseLimits, DocumentSize) {
  std::string doc = "1" + std::string(JSON_MAX_DOCUMENT_BYTES - 1, ' ');
  EXPECT_TRUE(parse_text(doc).is_ok());
  doc.push_back(' ');
  JsonParseResult result = parse_text(doc);
  ASSERT_FALSE(result.is_ok());
  EXPECT_EQ(result.error().message, "Input document exceeds maximum allowed size");
  EXPECT_EQ(result.error().position, 0u);
}

TEST(JsonParseLimits, StringSizeCountsDecodedBytes) {
  const size_t limit = JSON_MAX_STRING_BYTES;
  {
    JsonParseResult result = parse_text("\"" + std::string(limit, 'a') + "\"");
    ASSERT_TRUE(result.is_ok());
    EXPECT_EQ(result.value().as_string()->size(), limit);
  }
  {  // One raw byte more: reported at that byte, even with no closing quote.
    for (const std::string tail : {"\"", ""}) {
      JsonParseResult result = parse_text("\"" + std::string(limit + 1, 'a') + tail);
      ASSERT_FALSE(result.is_ok());
      EXPECT_EQ(result.error().message, "String exceeds maximum allowed size");
      EXPECT_EQ(result.error().position, 1 + limit);
    }
  }
  {  // Six input bytes of escape decode to one: the bound is on decoded bytes.
    JsonParseResult result = parse_text("\"\\u0041" + std::string(limit - 1, 'a') + "\"");
    ASSERT_TRUE(result.is_ok());
    EXPECT_EQ(result.value().as_string()->size(), limit);
  }
  {  // A two-byte escape that would pass the bound: at its backslash.
    JsonParseResult result = parse_text("\"" + std::string(limit - 1, 'a') + "\\u00e9\"");
    ASSERT_FALSE(result.is_ok());
    EXPECT_EQ(result.error().message, "String exceeds maximum allowed size");
    EXPECT_EQ(result.error().position, 1 + (limit - 1));
  }
  {  // Raw bytes after an escape: at the first byte past the bound.
    JsonParseResult result = parse_text("\"\\n" + std::string(limit, 'a') + "\"");
    ASSERT_FALSE(result.is_ok());
    EXPECT_EQ(result.error().message, "String exceeds maximum allowed size");
    EXPECT_EQ(result.error().position, 3 + (limit - 1));
  }
}

TEST(JsonParseLimits, ArrayElements) {
  const std::string ten_thousand = "[" + repeat("0,", JSON_MAX_ARRAY_ELEMENTS - 1) + "0]";
  JsonParseResult ok = parse_text(ten_thousand);
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.value().size(), JSON_MAX_ARRAY_ELEMENTS);

  // The 10,001st element is reported just after itself.
  const std::string one_more = "[" + repeat("0,", JSON_MAX_ARRAY_ELEMENTS) + "12]";
  JsonParseResult refused = parse_text(one_more);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message, "Maximum number of array elements exceeded");
  EXPECT_EQ(refused.error().position, one_more.size() - 1);
}

std::string members(size_t first, size_t count) {
  std::string out;
  for (size_t i = first; i < first + count; ++i) {
    out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  return out;
}

TEST(JsonParseLimits, ObjectMembersCountDistinctKeys) {
  const size_t limit = JSON_MAX_OBJECT_MEMBERS;
  std::string body = members(0, limit);
  body.pop_back();
  JsonParseResult ok = parse_text("{" + body + "}");
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.value().size(), limit);

  // A 10,001st distinct key, reported just after its value.
  const std::string new_key = "{" + body + ",\"new\":77}";
  JsonParseResult refused = parse_text(new_key);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message, "Maximum number of object members exceeded");
  EXPECT_EQ(refused.error().position, new_key.size() - 1);

  // A repeated key is refused as well once 10,000 keys are held.
  const std::string repeated = "{" + body + ",\"k5\":0}";
  refused = parse_text(repeated);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message, "Maximum number of object members exceeded");
  EXPECT_EQ(refused.error().position, repeated.size() - 1);

  // 10,001 members of which one repeats an earlier key hold 10,000 keys.
  std::string with_duplicate = members(0, limit - 1) + "\"k0\":-1," + members(limit - 1, 1);
  with_duplicate.pop_back();
  JsonParseResult collapsed = parse_text("{" + with_duplicate + "}");
  ASSERT_TRUE(collapsed.is_ok()) << collapsed.error().message;
  EXPECT_EQ(collapsed.value().size(), limit);
  EXPECT_EQ(collapsed.value().get("k0")->as_integer(), -1);
}

TEST(JsonParseLimits, DuplicatesInLargeObjectsKeepTheLaterValue) {
  // Past the linear scan, duplicates are found through the ordered index.
  std::string body = members(0, 100) + members(50, 100);
  for (size_t i = 50; i < 150; ++i) body += "\"k" + std::to_string(i) + "\":\"late\",";
  body.pop_back();
  JsonParseResult result = parse_text("{" + body + "}");
  ASSERT_TRUE(result.is_ok());
  const JsonValue& object = result.value();
  EXPECT_EQ(object.size(), 150u);
  EXPECT_EQ(object.get("k0")->as_integer(), 0);
  EXPECT_EQ(object.get("k49")->as_integer(), 49);
  EXPECT_EQ(object.get("k50")->as_string(), "late");
  EXPECT_EQ(object.get("k149")->as_string(), "late");
  std::set<std::string> keys;
  for (const JsonMember& m : object.members()) keys.insert(m.key);
  EXPECT_EQ(keys.size(), 150u);
}

TEST(JsonParseLimits, Depth) {
  // 128 nested empty arrays: the innermost stands at depth 128.
  const std::string empty128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_text(empty128).is_ok());

  // A value inside the 128th array would stand at depth 129.
  const std::string full128 = std::string(128, '[') + "1" + std::string(128, ']');
  JsonParseResult refused = parse_text(full128);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message, "Maximum nesting depth exceeded");
  EXPECT_EQ(refused.error().position, 128u);

  // 127 arrays around a number: the number is at depth 128.
  EXPECT_TRUE(parse_text(std::string(127, '[') + "1" + std::string(127, ']')).is_ok());

  // Objects count the same way: 127 objects around a value.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse_text(objects + "1" + std::string(127, '}')).is_ok());
  refused = parse_text(objects + "{\"a\":1}" + std::string(127, '}'));
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().message, "Maximum nesting depth exceeded");
  EXPECT_EQ(refused.error().position, objects.size() + 1);
}

TEST(JsonParseLimits, HostileNestingNeverExhaustsTheStack) {
  // A key is parsed as a value and counts toward the depth, so a run of '{'
  // stops at the 129th.
  for (const char opener : {'{', '['}) {
    JsonParseResult result = parse_text(std::string(1'000'000, opener));
    ASSERT_FALSE(result.is_ok());
    EXPECT_EQ(result.error().message, "Maximum nesting depth exceeded");
    EXPECT_EQ(result.error().position, 128u);
  }
}

// ---------------------------------------------------------------------------
// Values that need more than the writer's text to pin down.

TEST(JsonParseValues, SignedZeroAndInfinities) {
  const JsonValue minus_zero = std::move(parse_text("-0.0").value());
  ASSERT_TRUE(minus_zero.is_float());
  EXPECT_TRUE(std::signbit(minus_zero.float_payload()));
  const JsonValue under = std::move(parse_text("-1e-400").value());
  EXPECT_EQ(under.float_payload(), 0.0);
  EXPECT_TRUE(std::signbit(under.float_payload()));
  EXPECT_EQ(parse_text("1e400").value().float_payload(), HUGE_VAL);
  EXPECT_EQ(parse_text("-1e400").value().float_payload(), -HUGE_VAL);
}

TEST(JsonParseValues, DoublesAreCorrectlyRounded) {
  struct Row {
    const char* text;
    double expected;
  };
  const Row rows[] = {
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      // Halfway between 2^53 and 2^53 + 2: ties to even.
      {"9007199254740993.0", 9007199254740992.0},
      {"9007199254740995.0", 9007199254740996.0},
      // Smallest normal and a value just under it.
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      // Smallest subnormal, and the boundary where rounding to it stops.
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},
      {"2.4703282292062327e-324", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890.5", 123456789012345678901234567890.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    JsonParseResult result = parse_text(row.text);
    ASSERT_TRUE(result.is_ok());
    EXPECT_EQ(result.value().float_payload(), row.expected);
  }
}

// Integers are read eight digits at a time while eight bytes remain, the
// rest byte by byte, and up to 19 digits without a second pass. Every digit
// count from 1 to 20, ending the input or followed by each kind of byte,
// around the int64 limits.
TEST(JsonParseNumbers, IntegersOfEveryLengthAndEnding) {
  const std::string endings[] = {"", "]", ", 1]", " ", "x"};
  for (int length = 1; length <= 20; ++length) {
    // 1, 12, 123, ... 12345678901234567890: digits that differ in every place.
    std::string digits;
    for (int i = 0; i < length; ++i) digits += static_cast<char>('0' + (i + 1) % 10);
    for (const bool negative : {false, true}) {
      const std::string number = (negative ? "-" : "") + digits;
      for (const std::string& ending : endings) {
        const bool in_array = !ending.empty() && ending != " " && ending != "x";
        const std::string text = in_array ? "[" + number + ending : number + ending;
        SCOPED_TRACE(text);
        JsonParseResult result = parse_text(text);
        if (ending == "x") {
          ASSERT_FALSE(result.is_ok());
          EXPECT_EQ(result.error().message, length < 20 ? "Trailing characters after JSON document"
                                                        : "Integer out of range");
          continue;
        }
        if (length == 20) {
          ASSERT_FALSE(result.is_ok());
          EXPECT_EQ(result.error().message, "Integer out of range");
          EXPECT_EQ(result.error().position, in_array ? 1u : 0u);
          continue;
        }
        ASSERT_TRUE(result.is_ok());
        const JsonValue& v = in_array ? result.value().elements()[0] : result.value();
        ASSERT_TRUE(v.is_integer());
        EXPECT_EQ(v.integer_payload(), std::stoll(number));
      }
    }
  }
}

TEST(JsonParseNumbers, IntegersAroundTheLimits) {
  struct Row {
    const char* guards;
    std::string text;
    std::optional<int64_t> value;  // absent: "Integer out of range" at 0
  };
  const Row rows[] = {
      {"largest int64", "9223372036854775807", INT64_MAX},
      {"the next one", "9223372036854775808", std::nullopt},
      {"smallest int64", "-9223372036854775808", INT64_MIN},
      {"the next one down", "-9223372036854775809", std::nullopt},
      {"largest 19 digits", "9999999999999999999", std::nullopt},
      {"largest 19 digits, negative", "-9999999999999999999", std::nullopt},
      {"smallest 20 digits", "10000000000000000000", std::nullopt},
      {"2^64 wraps to 0 in 64 bits", "18446744073709551616", std::nullopt},
      {"2^64 + 1 wraps to 1", "18446744073709551617", std::nullopt},
      {"18 nines", "999999999999999999", 999999999999999999},
      {"19 digits inside the range", "1000000000000000000", 1000000000000000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.guards);
    JsonParseResult result = parse_text(row.text);
    if (row.value) {
      ASSERT_TRUE(result.is_ok());
      EXPECT_EQ(result.value().as_integer(), *row.value);
    } else {
      ASSERT_FALSE(result.is_ok());
      EXPECT_EQ(result.error().message, "Integer out of range");
      EXPECT_EQ(result.error().position, 0u);
    }
  }
}

// Doubles take an exact path, a 128-bit product or the full conversion,
// depending on the significant digits and the power of ten; whichever
// runs, the result is the library's correctly rounded conversion of the
// same text.
void expect_double_as_library(const std::string& text) {
  JsonParseResult result = parse_text(text);
  ASSERT_TRUE(result.is_ok()) << text;
  ASSERT_TRUE(result.value().is_float()) << text;
  double expected = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
  ASSERT_EQ(ec, std::errc()) << text;
  ASSERT_EQ(end, text.data() + text.size()) << text;
  EXPECT_EQ(std::bit_cast<uint64_t>(result.value().float_payload()),
            std::bit_cast<uint64_t>(expected))
      << text;
}

TEST(JsonParseNumbers, DoublesAtTheEdgesOfTheFastPaths) {
  const char* const texts[] = {
      // 19 significant digits (the product path) and 20 (the full one).
      "0.1234567890123456789",
      "0.12345678901234567891",
      "1234567890.123456789",
      "12345678901.23456789e5",
      "9999999999999999999.0",
      "99999999999999999999.0",
      // Zeros after the point do not count as significant digits.
      "0.000000000000000000001234567891",
      "0.00000000000000000001e-5",
      // Powers at the product path's ends (10^-27, 10^55) and just past them.
      "1.234567890123456789e-9",
      "123456789012345678e-27",
      "123456789012345678e-28",
      "123456789012345678e55",
      "123456789012345678e56",
      "1e-27",
      "1e-28",
      "1e55",
      "1e56",
      // The exact path's ends: 2^53 and 2^53 + 1, 10^22 and 10^23.
      "9007199254740992.0",
      "9007199254740993.0",
      "9007199254740992e22",
      "1e22",
      "1e23",
      "4.5e-22",
      "4.5e-23",
      // Digit runs of 7, 8, 9, 15, 16 and 17 on both sides of the point.
      "1234567.1234567",
      "12345678.12345678",
      "123456789.123456789",
      "123456789012345.5",
      "1234567890123456.25",
      "12345678901234567.5",
      "0.12345678",
      "0.123456789",
      // Subnormals and the largest double, always the full conversion.
      "4.9406564584124654e-324",
      "2.2250738585072011e-308",
      "1.7976931348623157e308",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    expect_double_as_library(text);
    expect_double_as_library(std::string("-") + text);
  }
}

TEST(JsonParseNumbers, RandomDoublesMatchTheLibrary) {
  std::mt19937_64 random(17);
  for (int i = 0; i < 100'000; ++i) {
    std::string text;
    if (random() % 2) text += '-';
    const int int_digits = 1 + static_cast<int>(random() % 21);
    if (random() % 4 == 0) {
      text += '0';
    } else {
      text += static_cast<char>('1' + random() % 9);
      for (int k = 1; k < int_digits; ++k) text += static_cast<char>('0' + random() % 10);
    }
    const bool fraction = random() % 4 != 0;
    if (fraction) {
      text += '.';
      const int zeros = random() % 3 == 0 ? static_cast<int>(random() % 25) : 0;
      text.append(static_cast<size_t>(std::min(zeros, 29)), '0');
      const int frac_digits = 1 + static_cast<int>(random() % std::max(1, 30 - zeros));
      for (int k = 0; k < frac_digits; ++k) text += static_cast<char>('0' + random() % 10);
    }
    if (!fraction || random() % 2) {
      text += random() % 2 ? 'e' : 'E';
      if (random() % 2) text += random() % 2 ? '-' : '+';
      text += std::to_string(random() % 90);
    }
    expect_double_as_library(text);
  }
}

TEST(JsonParseValues, StringValidationChecksTheDecodedBytes) {
  // Random strings of plain bytes, escapes (which split the raw bytes into
  // runs that are checked one by one), well-formed sequences at the bounds of
  // UTF-8's grammar, and now and then a hazard: a near miss of those bounds
  // or a single byte that matters to UTF-8 (leads, continuations, bounds of
  // the lead ranges). Most strings hold at most one hazard, which then
  // decides alone. The oracle is the reference checker written from RFC
  // 3629's grammar, which shares no code with the parser's validation.
  struct Piece {
    std::string input, decoded;
  };
  const std::vector<Piece> escapes = {
      {"\\n", "\n"}, {"\\u00e9", "\xC3\xA9"}, {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"}};
  const testing::Utf8BoundaryPieces boundary = testing::utf8_boundary_pieces();
  std::vector<Piece> well_formed;
  for (const std::string& text : boundary.well_formed) {
    if (text != "\"" && text != "\\") well_formed.push_back({text, text});
  }
  std::vector<Piece> hazards;
  for (const std::string& text : boundary.near_misses) {
    if (text != "\"" && text != "\\") hazards.push_back({text, text});
  }
  const unsigned char bytes[] = {'a',  ' ',  '\t', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (const unsigned char byte : bytes) {
    const std::string text(1, static_cast<char>(byte));
    hazards.push_back({text, text});
  }
  const Piece plain{"x", "x"};
  std::mt19937 random(7);
  for (int i = 0; i < 50'000; ++i) {
    std::string input, decoded;
    const size_t length = random() % 40;
    for (size_t k = 0; k < length; ++k) {
      const unsigned pick = random() % 40;
      const Piece& piece = pick < 24   ? plain
                           : pick < 30 ? escapes[random() % escapes.size()]
                           : pick < 38 ? well_formed[random() % well_formed.size()]
                                       : hazards[random() % hazards.size()];
      input += piece.input;
      decoded += piece.decoded;
    }
    JsonParseResult result = parse_text("\"" + input + "\"");
    ASSERT_EQ(result.is_ok(), testing::reference_is_utf8(decoded))
        << ::testing::PrintToString(input);
    if (result.is_ok()) {
      EXPECT_EQ(result.value().as_string(), decoded);
    } else {
      EXPECT_EQ(result.error().message, "String contains invalid UTF-8 sequences");
      EXPECT_EQ(result.error().position, input.size() + 1);
    }
  }
}

// A short string is taken in one 16-byte step when its closing quote lies
// in the 16 bytes after the opening one with no backslash or byte >= 0x80
// before it. Every length around that window, with such a byte just before
// the quote, just after it or nowhere, as a key and as a value, with plenty
// of input after it or none: each must read as the general path does.
TEST(JsonParseValues, ShortStringsAroundTheSixteenByteStep) {
  struct Hazard {
    const char* what;
    std::string input, decoded;
    bool valid;
  };
  const Hazard hazards[] = {
      {"none", "", "", true},
      {"escape", "\\\"", "\"", true},
      {"two-byte sequence", "\xC3\xA9", "\xC3\xA9", true},
      {"stray continuation byte", "\x80", "\x80", false},
  };
  for (const Hazard& hazard : hazards) {
    for (size_t length = 0; length <= 20; ++length) {
      for (const bool hazard_last : {true, false}) {
        SCOPED_TRACE(std::string(hazard.what) + (hazard_last ? " last, " : " first, ") +
                     std::to_string(length) + " plain bytes");
        std::string input(length, 'k');
        std::string decoded = input;
        if (hazard_last) {
          input += hazard.input;
          decoded += hazard.decoded;
        } else {
          input = hazard.input + input;
          decoded = hazard.decoded + decoded;
        }
        const std::string quoted = "\"" + input + "\"";
        // Value then key, each followed by enough input for the step, and
        // the string alone, where the input ends at its quote.
        for (const std::string& text : {"[" + quoted + ", 1234567890123456789]",
                                        "{" + quoted + ": 1234567890123456789}", quoted}) {
          JsonParseResult result = parse_text(text);
          if (!hazard.valid) {
            ASSERT_FALSE(result.is_ok()) << text;
            EXPECT_EQ(result.error().message, "String contains invalid UTF-8 sequences");
            EXPECT_EQ(result.error().position, text.find(quoted) + quoted.size() - 1);
            continue;
          }
          ASSERT_TRUE(result.is_ok()) << text;
          const JsonValue& value = result.value();
          if (value.is_string()) {
            EXPECT_EQ(value.as_string(), decoded);
          } else if (value.is_array()) {
            EXPECT_EQ(value.elements()[0].as_string(), decoded);
          } else {
            ASSERT_EQ(value.size(), 1u);
            EXPECT_EQ(value.members()[0].key, decoded);
          }
        }
      }
    }
  }
}

TEST(JsonParseValues, StringsMayHoldNul) {
  JsonParseResult result = parse_text("\"a\\u0000b\"");
  ASSERT_TRUE(result.is_ok());
  EXPECT_EQ(*result.value().as_string(), std::string("a\0b", 3));
}

TEST(JsonParseValues, InputNeedNotBeNulTerminated) {
  // The bytes after `length` would finish the literal and the number.
  const char buffer[] = "[1, tr]ue23";
  JsonParseResult result = parse(buffer, 6);
  ASSERT_FALSE(result.is_ok());
  EXPECT_EQ(result.error().message, "Truncated literal");
  result = parse(buffer + 9, 1);
  ASSERT_TRUE(result.is_ok());
  EXPECT_EQ(result.value().as_integer(), 2);
}

// ---------------------------------------------------------------------------
// Truncation and corruption: every prefix of a valid document fails cleanly,
// and single-byte changes never crash the parser.

const std::string kRichDocument =
    "\xEF\xBB\xBF{\"model\": \"m\", \"messages\": [{\"role\": \"user\", \"content\": "
    "\"caf\xC3\xA9 \\\"q\\\" \\u00e9\\uD83D\\uDE00\\n\"}], \"n\": -12, \"t\": 0.25e-1, "
    "\"ok\": true, \"no\": false, \"x\": null, \"e\": {}, \"a\": [[], [1.5E+3]]}";

TEST(JsonParseRobustness, EveryPrefixFails) {
  ASSERT_TRUE(parse_text(kRichDocument).is_ok());
  for (size_t n = 0; n < kRichDocument.size(); ++n) {
    SCOPED_TRACE(n);
    // A copy of exactly n bytes, so a read past the end shows under ASan.
    const std::vector<char> prefix(kRichDocument.begin(), kRichDocument.begin() + n);
    JsonParseResult result = parse(prefix.data(), prefix.size());
    ASSERT_FALSE(result.is_ok());
    EXPECT_LE(result.error().position, n);
  }
}

TEST(JsonParseRobustness, SingleByteChangesNeverCrash) {
  const char replacements[] = {'\0', '"', '\\', '[', ']', '{', '}',    ',',    ':',   '-',
                               '0',  '.', 'e',  'u', 'x', ' ', '\xC3', '\xFF', '\x80'};
  for (size_t i = 0; i < kRichDocument.size(); ++i) {
    for (const char c : replacements) {
      std::vector<char> doc(kRichDocument.begin(), kRichDocument.end());
      doc[i] = c;
      JsonParseResult result = parse(doc.data(), doc.size());
      if (result.is_ok()) {
        const std::string text = to_json_text(result.value());
        JsonParseResult again = parse_text(text);
        ASSERT_TRUE(again.is_ok()) << text;
        EXPECT_EQ(to_json_text(again.value()), text);
      } else {
        EXPECT_LE(result.error().position, doc.size());
      }
    }
  }
}

}  // namespace
}  // namespace larkspire
