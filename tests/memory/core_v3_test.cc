// The "MEM3" record codec: layout, checks, lossy decoding and the key and
// context tail rules.
#include "memory/core_v3.h"

#include <gtest/gtest.h>

#include <string>

#include "memory/record_format.h"
#include "store_test_util.h"
#include "utils/coding.h"
#include "utils/crc32.h"

namespace larkspire {
namespace {

using testing::sample_record;
using testing::startup_errors;

// Recomputes the CRC of a record edited by a test, so that only the edit
// itself is under test.
void reseal(std::string* record) {
  auto* bytes = reinterpret_cast<uint8_t*>(record->data());
  encode_u32(bytes + record_layout::CRC, 0);
  encode_u32(bytes + record_layout::CRC, crc32(*record));
}

void set_u32(std::string* record, size_t offset, uint32_t value) {
  encode_u32(reinterpret_cast<uint8_t*>(record->data()) + offset, value);
}

// A record built byte by byte from the layout, with its CRC computed by
// another implementation (zlib.crc32): it must parse, and serialising the
// parsed record must give the same bytes.
TEST(MemoryRecordCodec, HandBuiltRecordParsesAndSerialisesBack) {
  const std::string fixture(
      "MEM3"                              // 0 magic
      "\x03"                              // 4 version
      "\x87\x00\x00\x00"                  // 5 total length 135
      "\x08\x07\x06\x05\x04\x03\x02\x01"  // 9 id 0x0102030405060708
      "\x07\x00\x00\x00"                  // 17 agent_id 7
      "\x02"                              // 21 kind ThreadSummary
      "\xFB"                              // 22 valence -5
      "\xC8"                              // 23 arousal 200
      "\x64"                              // 24 dominance 100
      "\x00\x00\x00\x3F"                  // 25 self_relevance 0.5
      "\x00\x00\x80\x3E"                  // 29 certainty 0.25
      "\x00\x00\x40\x3F"                  // 33 familiarity 0.75
      "\x00\x00\x80\x3F"                  // 37 retrieval_difficulty 1.0
      "\x00\xF1\x53\x65\x00\x00\x00\x00"  // 41 occurred_at 1700000000
      "\x64\xF1\x53\x65\x00\x00\x00\x00"  // 49 stored_at 1700000100
      "\x0D"                              // 57 hour_of_day 13
      "\x03"                              // 58 tier 3
      "\x01\x00"                          // 59 counter_1
      "\x02\x00"                          // 61 counter_2
      "\x03\x00"                          // 63 counter_3
      "\x00\x00\x00\x3F"                  // 65 aux_float_1 0.5
      "\x88\x77\x66\x55\x44\x33\x22\x11"  // 69 thread_id 0x1122334455667788
      "\x00\x00\x80\xBF"                  // 77 aux_float_2 -1.0
      "\x00\x00\x00\x3E"                  // 81 mood 0.125
      "\x00\x00\xC0\x3E"                  // 85 reactivity 0.375
      "\x00\x00\x20\x3F"                  // 89 agency 0.625
      "\x00\x00\x60\x3F"                  // 93 integration 0.875
      "\x02\x00\x00\x00"                  // 97 text length 2
      "\x02\x00\x00\x00"                  // 101 embedding count 2
      "\x02\x00"                          // 105 key count 2
      "\x01"                              // 107 active
      "\x00\x00\x00\x00"                  // 108 reserved
      "\x8E\x8E\x7F\x90"                  // 112 CRC-32 0x907F8E8E
      "Hi"                                // 116 text
      "\x00\x00\x80\x3F\x00\x00\x00\xC0"  // embedding 1.0, -2.0
      "\x02\x00"
      "ab"  // key "ab"
      "\x02\x00"
      "\xC3\xBC"  // key "ü"
      "\x00",     // empty context map
      135);

  const std::optional<ParsedRecord> parsed = parse_record(fixture, 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->length, 135u);
  EXPECT_EQ(parsed->crc, 0x907F8E8Eu);
  const MemoryRecord& r = parsed->record;
  EXPECT_EQ(r.id, 0x0102030405060708u);
  EXPECT_EQ(r.agent_id, 7u);
  EXPECT_EQ(r.kind, RecordKind::ThreadSummary);
  EXPECT_EQ(r.valence, -5);
  EXPECT_EQ(r.arousal, 200);
  EXPECT_EQ(r.dominance, 100);
  EXPECT_EQ(r.self_relevance, 0.5f);
  EXPECT_EQ(r.certainty, 0.25f);
  EXPECT_EQ(r.familiarity, 0.75f);
  EXPECT_EQ(r.retrieval_difficulty, 1.0f);
  EXPECT_EQ(r.occurred_at, 1700000000u);
  EXPECT_EQ(r.stored_at, 1700000100u);
  EXPECT_EQ(r.hour_of_day, 13);
  EXPECT_EQ(r.tier, 3);
  EXPECT_EQ(r.counter_1, 1);
  EXPECT_EQ(r.counter_2, 2);
  EXPECT_EQ(r.counter_3, 3);
  EXPECT_EQ(r.aux_float_1, 0.5f);
  EXPECT_EQ(r.thread_id, 0x1122334455667788u);
  EXPECT_EQ(r.aux_float_2, -1.0f);
  EXPECT_EQ(r.mood, 0.125f);
  EXPECT_EQ(r.reactivity, 0.375f);
  EXPECT_EQ(r.agency, 0.625f);
  EXPECT_EQ(r.integration, 0.875f);
  EXPECT_TRUE(r.active);
  EXPECT_EQ(r.text, "Hi");
  EXPECT_EQ(r.embedding, (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(r.keys, (std::vector<std::string>{"ab", "ü"}));
  EXPECT_TRUE(r.context.empty());

  EXPECT_EQ(serialize_record(r), fixture);
}

TEST(MemoryRecordCodec, RoundTripKeepsEveryFieldAndRaisesValenceMinus128) {
  MemoryRecord record = sample_record(42, 9, 384);
  record.valence = -128;
  const std::string bytes = serialize_record(record);
  const std::optional<ParsedRecord> parsed = parse_record(bytes, 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->length, bytes.size());
  MemoryRecord expected = record;
  expected.valence = -127;
  EXPECT_EQ(parsed->record, expected);
}

TEST(MemoryRecordCodec, RecordsFollowOneAnotherInOneBuffer) {
  const std::string first = serialize_record(sample_record(1));
  const std::string second = serialize_record(sample_record(2));
  const std::string both = first + second;
  const std::optional<ParsedRecord> a = parse_record(both, 0);
  ASSERT_TRUE(a.has_value());
  const std::optional<ParsedRecord> b = parse_record(both, a->length);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->record.id, 2u);
  EXPECT_FALSE(parse_record(both, both.size()).has_value());
}

TEST(MemoryRecordCodec, EveryPrefixOfARecordIsRejectedUncounted) {
  const std::string bytes = serialize_record(sample_record(5));
  const uint64_t errors_before = startup_errors();
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(parse_record(std::string_view(bytes).substr(0, n), 0).has_value()) << n;
  }
  EXPECT_EQ(startup_errors(), errors_before);
}

struct Corruption {
  const char* what;
  void (*edit)(std::string* record);
  uint64_t errors_counted;
};

class MemoryRecordCorruption : public ::testing::TestWithParam<Corruption> {};

TEST_P(MemoryRecordCorruption, IsRejected) {
  std::string bytes = serialize_record(sample_record(11));
  GetParam().edit(&bytes);
  const uint64_t errors_before = startup_errors();
  EXPECT_FALSE(parse_record(bytes, 0).has_value());
  EXPECT_EQ(startup_errors() - errors_before, GetParam().errors_counted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryRecordCorruption,
    ::testing::Values(
        // A changed text byte is caught by the CRC, and only that is counted.
        Corruption{"text byte", [](std::string* r) { (*r)[record_layout::TEXT] ^= 0x20; }, 1},
        // The CRC covers the header as well.
        Corruption{"header byte", [](std::string* r) { (*r)[record_layout::AROUSAL] ^= 1; }, 1},
        // Another version or magic is not this format: rejected, not counted.
        Corruption{"version 2", [](std::string* r) { (*r)[record_layout::VERSION] = 2; }, 0},
        Corruption{"magic", [](std::string* r) { (*r)[0] = 'X'; }, 0},
        // A declared length below the header cannot hold a record.
        Corruption{"length 115",
                   [](std::string* r) { set_u32(r, record_layout::TOTAL_LENGTH, 115); }, 0},
        // A declared length past the buffer: the record is cut short.
        Corruption{"length past end",
                   [](std::string* r) {
                     set_u32(r, record_layout::TOTAL_LENGTH, static_cast<uint32_t>(r->size() + 1));
                   },
                   0},
        // Text or embedding values stated to run past the record's end.
        Corruption{"text past end",
                   [](std::string* r) {
                     set_u32(r, record_layout::TEXT_LENGTH, static_cast<uint32_t>(r->size()));
                     reseal(r);
                   },
                   0},
        Corruption{"embedding past end",
                   [](std::string* r) {
                     set_u32(r, record_layout::EMBEDDING_COUNT, 0x40000000);
                     reseal(r);
                   },
                   0}),
    [](const ::testing::TestParamInfo<Corruption>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(MemoryRecordCodec, UnknownKindReadsAsOtherAndOnlyByteOneIsActive) {
  std::string bytes = serialize_record(sample_record(3));
  bytes[record_layout::KIND] = 7;
  bytes[record_layout::ACTIVE] = 2;
  reseal(&bytes);
  const std::optional<ParsedRecord> parsed = parse_record(bytes, 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->record.kind, RecordKind::Other);
  EXPECT_FALSE(parsed->record.active);
}

TEST(MemoryRecordCodec, InvalidUtf8KeyIsSkippedAndLaterKeysKept) {
  MemoryRecord record = sample_record(4);
  record.keys = {"first", "bad\xFF\xFE", "third"};
  const std::optional<ParsedRecord> parsed = parse_record(serialize_record(record), 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->record.keys, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(parsed->record.context, record.context);
}

TEST(MemoryRecordCodec, InvalidUtf8TextBecomesReplacementCharacters) {
  MemoryRecord record = sample_record(6);
  record.text = "ok\xC3(\xFF";
  const std::optional<ParsedRecord> parsed = parse_record(serialize_record(record), 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->record.text, "ok\xEF\xBF\xBD(\xEF\xBF\xBD");
}

// A record with one key "a" whose bytes after that key are replaced by
// `tail`, and whose key count says `key_count`.
std::string record_with_tail(const std::string& tail, uint16_t key_count) {
  MemoryRecord record = sample_record(8);
  record.keys = {"a"};
  record.context.clear();
  std::string bytes = serialize_record(record);
  bytes.pop_back();  // the empty map's single byte
  bytes += tail;
  set_u32(&bytes, record_layout::TOTAL_LENGTH, static_cast<uint32_t>(bytes.size()));
  encode_u16(reinterpret_cast<uint8_t*>(bytes.data()) + record_layout::KEY_COUNT, key_count);
  reseal(&bytes);
  return bytes;
}

TEST(MemoryRecordCodec, KeyPrefixPassingTheEndEndsTheKeyList) {
  // One byte is left where a second key's 2-byte prefix should be: it is the
  // context, a single non-zero byte, which reads as the empty map.
  const std::optional<ParsedRecord> parsed = parse_record(record_with_tail("\x07", 2), 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->record.keys, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(parsed->record.context.empty());
}

TEST(MemoryRecordCodec, KeyBytesPassingTheEndLeaveTheRestToTheContext) {
  // A second key claims 255 bytes; the nine that follow its prefix are a
  // context map {"x": 50}.
  const std::string map(
      "\x01\x00"
      "\x01\x00"
      "x"
      "\x00\x00\x48\x42",
      9);
  const std::optional<ParsedRecord> parsed =
      parse_record(record_with_tail(std::string("\xFF\x00", 2) + map, 2), 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->record.keys, (std::vector<std::string>{"a"}));
  EXPECT_EQ(parsed->record.context, (ContextMap{{"x", 50.0f}}));
}

TEST(MemoryRecordCodec, MissingContextBytesReadAsTheEmptyMap) {
  const std::optional<ParsedRecord> parsed = parse_record(record_with_tail("", 1), 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->record.context.empty());
}

TEST(MemoryRecordCodec, OverlongKeyIsLeftOutOfTheRecord) {
  MemoryRecord record = sample_record(9);
  record.keys = {"before", std::string(70000, 'k'), "after"};
  const std::optional<ParsedRecord> parsed = parse_record(serialize_record(record), 0);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->record.keys, (std::vector<std::string>{"before", "after"}));
}

}  // namespace
}  // namespace larkspire
