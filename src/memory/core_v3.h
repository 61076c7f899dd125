// The memory record ("MEM3", version 3): one episode or thread summary of an
// agent, its byte form in main.db and wal.log, and the time text used when
// memories are shown in prompts. The byte layout is in memory/record_format.h.
//
// Records are written once per id and never edited; newer knowledge arrives
// as new records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/context.h"

namespace larkspire {

enum class RecordKind : uint8_t {
  Episode = 1,        // one dialog
  ThreadSummary = 2,  // consolidation of one thread
  Other = 3,          // every other stored value reads as this
};

struct MemoryRecord {
  uint64_t id = 0;  // chosen by the creator; never 0
  uint32_t agent_id = 0;
  RecordKind kind = RecordKind::Episode;
  int8_t valence = 0;  // -127..127; -128 is written as -127
  uint8_t arousal = 0;
  uint8_t dominance = 0;
  float self_relevance = 0.0f;
  float certainty = 0.0f;
  float familiarity = 0.0f;
  float retrieval_difficulty = 0.0f;
  uint64_t occurred_at = 0;  // unix seconds
  uint64_t stored_at = 0;    // unix seconds
  uint8_t hour_of_day = 0;
  uint8_t tier = 0;        // 1 episodes, 3 thread summaries
  uint16_t counter_1 = 0;  // non-zero lowers the retrieval score
  uint16_t counter_2 = 0;
  uint16_t counter_3 = 0;
  float aux_float_1 = 0.0f;
  uint64_t thread_id = 0;  // 0: belongs to no thread
  float aux_float_2 = 0.0f;
  float mood = 0.0f;
  float reactivity = 0.0f;
  float agency = 0.0f;
  float integration = 0.0f;
  bool active = true;  // only active records are indexed
  std::string text;    // UTF-8
  std::vector<float> embedding;
  std::vector<std::string> keys;  // UTF-8
  ContextMap context;

  bool operator==(const MemoryRecord&) const = default;
};

// The record's bytes, CRC included. A key longer than 65 535 bytes cannot be
// written and is left out, as is every key after the 65 535th. Empty when the
// record would be longer than the 32-bit length field can state (4 GiB).
std::string serialize_record(const MemoryRecord& record);

struct ParsedRecord {
  MemoryRecord record;
  uint32_t length = 0;  // total length; the next record starts this far on
  uint32_t crc = 0;     // the stored CRC-32
};

// Parses the record starting at `pos`. Nothing when the bytes there are not a
// complete, intact record of this version: too short, another magic or
// version, a length below the header or past the buffer, a CRC mismatch (the
// only rejection counted with report_startup_error), text or embedding
// values outside the record. Invalid UTF-8 in the text becomes U+FFFD; a key
// that is not valid UTF-8 is skipped; a key that would pass the record's end
// ends the key list and its bytes become the context bytes.
std::optional<ParsedRecord> parse_record(std::string_view buffer, size_t pos);

// "YYYY-MM-DD hh:mm:ss" of `unix_seconds` moved by the process's time offset
// (0 until start-up sets it); "N/A" when the moved time is before 1970.
std::string format_record_time(uint64_t unix_seconds);
// The same with an explicit offset in minutes.
std::string format_record_time(uint64_t unix_seconds, int64_t offset_minutes);

}  // namespace larkspire
