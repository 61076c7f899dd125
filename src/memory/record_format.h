// The "MEM3" memory record: a 116-byte header followed by the text, the
// embedding, the keys and the context map bytes. All numbers little-endian.
// A record is self-delimiting (its total length is in the header) and
// self-checking (a CRC-32 over the whole record with the CRC field zeroed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "memory/record_prefix.h"

namespace larkspire {

inline constexpr uint32_t RECORD_MAGIC = 0x334D454D;  // the bytes "MEM3"
inline constexpr uint8_t RECORD_VERSION = 3;
inline constexpr size_t RECORD_HEADER_SIZE = 116;

namespace record_layout {

// Offsets from the record's first byte; the width follows in the comment.
inline constexpr size_t MAGIC = 0;                  // u32
inline constexpr size_t VERSION = 4;                // u8
inline constexpr size_t TOTAL_LENGTH = 5;           // u32
inline constexpr size_t ID = 9;                     // u64
inline constexpr size_t AGENT_ID = 17;              // u32
inline constexpr size_t KIND = 21;                  // u8
inline constexpr size_t VALENCE = 22;               // i8
inline constexpr size_t AROUSAL = 23;               // u8
inline constexpr size_t DOMINANCE = 24;             // u8
inline constexpr size_t SELF_RELEVANCE = 25;        // f32
inline constexpr size_t CERTAINTY = 29;             // f32
inline constexpr size_t FAMILIARITY = 33;           // f32
inline constexpr size_t RETRIEVAL_DIFFICULTY = 37;  // f32
inline constexpr size_t OCCURRED_AT = 41;           // u64
inline constexpr size_t STORED_AT = 49;             // u64
inline constexpr size_t HOUR_OF_DAY = 57;           // u8
inline constexpr size_t TIER = 58;                  // u8
inline constexpr size_t COUNTER_1 = 59;             // u16
inline constexpr size_t COUNTER_2 = 61;             // u16
inline constexpr size_t COUNTER_3 = 63;             // u16
inline constexpr size_t AUX_FLOAT_1 = 65;           // f32
inline constexpr size_t THREAD_ID = 69;             // u64
inline constexpr size_t AUX_FLOAT_2 = 77;           // f32
inline constexpr size_t MOOD = 81;                  // f32
inline constexpr size_t REACTIVITY = 85;            // f32
inline constexpr size_t AGENCY = 89;                // f32
inline constexpr size_t INTEGRATION = 93;           // f32
inline constexpr size_t TEXT_LENGTH = 97;           // u32, bytes
inline constexpr size_t EMBEDDING_COUNT = 101;      // u32, values
inline constexpr size_t KEY_COUNT = 105;            // u16
inline constexpr size_t ACTIVE = 107;               // u8: 1 is true, anything else false
inline constexpr size_t RESERVED = 108;             // 4 bytes, written as zero
inline constexpr size_t CRC = 112;                  // u32
inline constexpr size_t TEXT = 116;                 // text, then embedding, keys, context

// Each key is a u16 byte length followed by its bytes.
inline constexpr size_t KEY_LENGTH_SIZE = 2;
inline constexpr size_t MAX_KEY_BYTES = 0xFFFF;
inline constexpr size_t MAX_KEY_COUNT = 0xFFFF;

}  // namespace record_layout

static_assert(record_layout::MAGIC == record_prefix::MAGIC);
static_assert(record_layout::VERSION == record_prefix::VERSION);
static_assert(record_layout::TOTAL_LENGTH == record_prefix::LENGTH);
static_assert(record_layout::ID == record_prefix::ID);
static_assert(record_layout::TEXT == RECORD_HEADER_SIZE);
static_assert(record_layout::CRC + 4 == RECORD_HEADER_SIZE);

}  // namespace larkspire
