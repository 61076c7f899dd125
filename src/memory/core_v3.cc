/*
 * Encodes and decodes one memory record: a fixed header at record_layout offsets, then the text,
 * the f32 embedding, the length-prefixed keys and the context-map bytes. A CRC-32 covers the whole
 * record, computed with its own field read as zero. Serialising fills the header, appends the
 * variable parts and writes the CRC last. Parsing checks magic, version, length and CRC before
 * decoding anything, then walks the variable part with a cursor that stays inside the record's
 * stated length. It also formats Unix seconds as a date and time shifted by a minute offset.
 */
#include "memory/core_v3.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "utils/process_state.h"
#include "memory/record_format.h"
#include "utils/coding.h"
#include "utils/crc32.h"
#include "utils/time_fmt.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

namespace L = record_layout;

// The total length is stored in a u32 header field.
constexpr uint64_t MAX_RECORD_LENGTH = std::numeric_limits<uint32_t>::max();
constexpr int64_t SECONDS_PER_DAY = 86400;

uint8_t* mutable_bytes(std::string& s) {
  return reinterpret_cast<uint8_t*>(s.data());
}
const uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// CRC-32 of `n` record bytes with the four CRC bytes at `crc_offset` read as
// zero, without copying the record.
uint32_t crc_with_zeroed_field(const uint8_t* record, size_t n, size_t crc_offset) {
  // Feeding the prefix, four zero bytes and the suffix gives the same CRC that serialize_record
  // computed while the field was still zero. n must reach past the field.
  static constexpr uint8_t ZEROS[4] = {0, 0, 0, 0};
  uint32_t state = crc32_update(CRC32_INIT, record, crc_offset);
  state = crc32_update(state, ZEROS, 4);
  state = crc32_update(state, record + crc_offset + 4, n - crc_offset - 4);
  return crc32_finish(state);
}

// Any byte other than 1 or 2 reads as Other.
RecordKind kind_from_byte(uint8_t b) {
  switch (b) {
    case 1:
      return RecordKind::Episode;
    case 2:
      return RecordKind::ThreadSummary;
    default:
      return RecordKind::Other;
  }
}

}  // namespace

std::string serialize_record(const MemoryRecord& r) {
  // The count limit is checked before the length test, so it applies to kept keys. Over-long keys
  // are skipped, and pointers avoid copying the kept keys.
  std::vector<const std::string*> keys;
  for (const std::string& key : r.keys) {
    if (keys.size() == L::MAX_KEY_COUNT) break;
    if (key.size() <= L::MAX_KEY_BYTES) keys.push_back(&key);
  }
  const std::string context = serialize_context_map(r.context);
  // Summed in 64 bits so a large text or embedding cannot wrap. A record over the u32 limit yields
  // an empty string instead of a record.
  uint64_t total = RECORD_HEADER_SIZE + uint64_t{r.text.size()} + 4 * uint64_t{r.embedding.size()} +
                   context.size();
  for (const std::string* key : keys) total += L::KEY_LENGTH_SIZE + key->size();
  if (total > MAX_RECORD_LENGTH) return std::string();

  std::string out(RECORD_HEADER_SIZE, '\0');  // reserved bytes and CRC stay zero for now
  out.reserve(total);
  uint8_t* h = mutable_bytes(out);
  encode_u32(h + L::MAGIC, RECORD_MAGIC);
  h[L::VERSION] = RECORD_VERSION;
  encode_u32(h + L::TOTAL_LENGTH, static_cast<uint32_t>(total));
  encode_u64(h + L::ID, r.id);
  encode_u32(h + L::AGENT_ID, r.agent_id);
  h[L::KIND] = static_cast<uint8_t>(r.kind);
  // -128 has no positive counterpart; the scale is symmetric around 0.
  h[L::VALENCE] = static_cast<uint8_t>(r.valence == -128 ? int8_t{-127} : r.valence);
  h[L::AROUSAL] = r.arousal;
  h[L::DOMINANCE] = r.dominance;
  encode_f32(h + L::SELF_RELEVANCE, r.self_relevance);
  encode_f32(h + L::CERTAINTY, r.certainty);
  encode_f32(h + L::FAMILIARITY, r.familiarity);
  encode_f32(h + L::RETRIEVAL_DIFFICULTY, r.retrieval_difficulty);
  encode_u64(h + L::OCCURRED_AT, r.occurred_at);
  encode_u64(h + L::STORED_AT, r.stored_at);
  h[L::HOUR_OF_DAY] = r.hour_of_day;
  h[L::TIER] = r.tier;
  encode_u16(h + L::COUNTER_1, r.counter_1);
  encode_u16(h + L::COUNTER_2, r.counter_2);
  encode_u16(h + L::COUNTER_3, r.counter_3);
  encode_f32(h + L::AUX_FLOAT_1, r.aux_float_1);
  encode_u64(h + L::THREAD_ID, r.thread_id);
  encode_f32(h + L::AUX_FLOAT_2, r.aux_float_2);
  encode_f32(h + L::MOOD, r.mood);
  encode_f32(h + L::REACTIVITY, r.reactivity);
  encode_f32(h + L::AGENCY, r.agency);
  encode_f32(h + L::INTEGRATION, r.integration);
  // These narrowing casts cannot truncate, because the total, which includes each part, already
  // fits in 32 bits.
  encode_u32(h + L::TEXT_LENGTH, static_cast<uint32_t>(r.text.size()));
  encode_u32(h + L::EMBEDDING_COUNT, static_cast<uint32_t>(r.embedding.size()));
  // The count comes from the filtered list, so it always matches the keys appended below.
  encode_u16(h + L::KEY_COUNT, static_cast<uint16_t>(keys.size()));
  h[L::ACTIVE] = r.active ? 1 : 0;

  out += r.text;
  for (float value : r.embedding) put_f32(&out, value);
  for (const std::string* key : keys) {
    put_u16(&out, static_cast<uint16_t>(key->size()));
    out += *key;
  }
  out += context;
  // The CRC bytes are still zero here, which is the view crc_with_zeroed_field rebuilds when the
  // record is read.
  encode_u32(mutable_bytes(out) + L::CRC, crc32(out));
  return out;
}

std::optional<ParsedRecord> parse_record(std::string_view buffer, size_t pos) {
  // pos is checked first so that buffer.size() - pos cannot wrap.
  if (pos > buffer.size() || buffer.size() - pos < RECORD_HEADER_SIZE) return std::nullopt;
  const uint8_t* p = bytes_of(buffer) + pos;
  if (decode_u32(p + L::MAGIC) != RECORD_MAGIC || p[L::VERSION] != RECORD_VERSION) {
    return std::nullopt;
  }
  const uint32_t n = decode_u32(p + L::TOTAL_LENGTH);
  // The stated length must fit in the rest of the buffer and cover at least the header.
  if (n > buffer.size() - pos || n < RECORD_HEADER_SIZE) return std::nullopt;
  const uint32_t stored_crc = decode_u32(p + L::CRC);
  // Unlike the other rejections, a CRC mismatch is also counted as a startup error.
  if (crc_with_zeroed_field(p, n, L::CRC) != stored_crc) {
    report_startup_error();
    return std::nullopt;
  }

  ParsedRecord parsed;
  parsed.length = n;
  parsed.crc = stored_crc;
  MemoryRecord& r = parsed.record;
  r.id = decode_u64(p + L::ID);
  r.agent_id = decode_u32(p + L::AGENT_ID);
  r.kind = kind_from_byte(p[L::KIND]);
  r.valence = static_cast<int8_t>(p[L::VALENCE]);
  r.arousal = p[L::AROUSAL];
  r.dominance = p[L::DOMINANCE];
  r.self_relevance = decode_f32(p + L::SELF_RELEVANCE);
  r.certainty = decode_f32(p + L::CERTAINTY);
  r.familiarity = decode_f32(p + L::FAMILIARITY);
  r.retrieval_difficulty = decode_f32(p + L::RETRIEVAL_DIFFICULTY);
  r.occurred_at = decode_u64(p + L::OCCURRED_AT);
  r.stored_at = decode_u64(p + L::STORED_AT);
  r.hour_of_day = p[L::HOUR_OF_DAY];
  r.tier = p[L::TIER];
  r.counter_1 = decode_u16(p + L::COUNTER_1);
  r.counter_2 = decode_u16(p + L::COUNTER_2);
  r.counter_3 = decode_u16(p + L::COUNTER_3);
  r.aux_float_1 = decode_f32(p + L::AUX_FLOAT_1);
  r.thread_id = decode_u64(p + L::THREAD_ID);
  r.aux_float_2 = decode_f32(p + L::AUX_FLOAT_2);
  r.mood = decode_f32(p + L::MOOD);
  r.reactivity = decode_f32(p + L::REACTIVITY);
  r.agency = decode_f32(p + L::AGENCY);
  r.integration = decode_f32(p + L::INTEGRATION);
  // Only the exact byte 1 reads as active.
  r.active = p[L::ACTIVE] == 1;

  const std::string_view record(reinterpret_cast<const char*>(p), n);
  size_t at = L::TEXT;
  const uint32_t text_length = decode_u32(p + L::TEXT_LENGTH);
  if (text_length > n - at) return std::nullopt;
  // Bad UTF-8 in the text is replaced, not rejected, so the record still loads.
  r.text = decode_utf8_lossy(record.substr(at, text_length));
  at += text_length;

  const uint32_t embedding_count = decode_u32(p + L::EMBEDDING_COUNT);
  // Dividing the remaining bytes by 4 avoids overflow in 4 * embedding_count.
  if (embedding_count > (n - at) / 4) return std::nullopt;
  r.embedding.resize(embedding_count);
  for (uint32_t i = 0; i < embedding_count; ++i) r.embedding[i] = decode_f32(p + at + 4 * i);
  at += 4 * size_t{embedding_count};

  const uint16_t key_count = decode_u16(p + L::KEY_COUNT);
  for (uint16_t i = 0; i < key_count; ++i) {
    // A prefix or key that would pass the end closes the list; what is left
    // belongs to the context bytes.
    if (n - at < L::KEY_LENGTH_SIZE) break;
    const size_t key_length = decode_u16(p + at);
    // A key that runs past the end consumes only its length prefix, so its bytes become part of
    // the context input.
    if (n - at - L::KEY_LENGTH_SIZE < key_length) {
      at += L::KEY_LENGTH_SIZE;
      break;
    }
    const std::string_view key = record.substr(at + L::KEY_LENGTH_SIZE, key_length);
    // A key that is not valid UTF-8 is dropped, but the cursor still moves past it, so the
    // following keys stay aligned.
    if (is_valid_utf8(key)) r.keys.emplace_back(key);
    at += L::KEY_LENGTH_SIZE + key_length;
  }

  // Whatever follows the keys, up to the record's end, is the context; damaged context bytes yield
  // a partial map rather than a rejection.
  r.context = parse_context_map(record.substr(at));
  return parsed;
}

// Uses the process-wide offset set at start-up.
std::string format_record_time(uint64_t unix_seconds) {
  return format_record_time(unix_seconds, time_offset_minutes());
}

std::string format_record_time(uint64_t unix_seconds, int64_t offset_minutes) {
  // 128-bit arithmetic makes the sum exact for any u64 time and i64 offset; a time before the
  // epoch after shifting prints "N/A".
  const __int128 moved = static_cast<__int128>(unix_seconds) + __int128{offset_minutes} * 60;
  if (moved < 0) return "N/A";
  // For moved = 90061, days = 1 and second_of_day = 3661, which prints as 01:01:01.
  const int64_t days = static_cast<int64_t>(moved / SECONDS_PER_DAY);
  const int64_t second_of_day = static_cast<int64_t>(moved % SECONDS_PER_DAY);

  const CivilTime date = civil_from_days(days);
  char text[64];
  // The year is printed without padding; the other fields are padded to two digits.
  std::snprintf(text, sizeof text, "%" PRId64 "-%02d-%02d %02" PRId64 ":%02" PRId64 ":%02" PRId64,
                date.year, date.month, date.day, second_of_day / 3600, second_of_day / 60 % 60,
                second_of_day % 60);
  return text;
}

}  // namespace larkspire
