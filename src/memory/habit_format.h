// The "HAB1" habit record: a 68-byte header, then the name, trace and steps
// texts with their length prefixes, exactly 384 embedding values and the
// source ids. All numbers little-endian; CRC-32 over the whole record with
// the CRC field zeroed, as for memory records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memory/record_prefix.h"

namespace larkspire {

inline constexpr uint32_t HABIT_MAGIC = 0x31424148;  // the bytes "HAB1"
inline constexpr uint8_t HABIT_VERSION = 1;
inline constexpr size_t HABIT_HEADER_SIZE = 68;
// Every habit carries exactly this many embedding values; nothing in the
// record states the count.
inline constexpr size_t HABIT_EMBEDDING_VALUES = 384;
// A reader takes at most this many source ids, whatever the record holds.
inline constexpr size_t HABIT_MAX_SOURCE_IDS_READ = 18;

namespace habit_layout {

inline constexpr size_t MAGIC = 0;           // u32
inline constexpr size_t VERSION = 4;         // u8
inline constexpr size_t TOTAL_LENGTH = 5;    // u32
inline constexpr size_t ID = 9;              // u64
inline constexpr size_t MASTERY = 17;        // f32
inline constexpr size_t REINFORCEMENT = 21;  // f32
inline constexpr size_t USAGE_COUNT = 25;    // u32
inline constexpr size_t LAST_USED_AT = 29;   // u64
inline constexpr size_t VALENCE = 37;        // i8
inline constexpr size_t AROUSAL = 38;        // u8
inline constexpr size_t DOMINANCE = 39;      // u8
inline constexpr size_t AGENT_ID = 40;       // u32
inline constexpr size_t THREAD_ID = 44;      // u64
inline constexpr size_t SOURCE_COUNT = 52;   // u16
inline constexpr size_t RESERVED = 54;       // 10 bytes, zero
inline constexpr size_t CRC = 64;            // u32
inline constexpr size_t NAME = 68;           // u16 length, then the name's bytes
// Then: u16 length and the trace's bytes, u32 length and the steps' bytes,
// 4 bytes per embedding value, 8 bytes per source id.

inline constexpr size_t NAME_LENGTH_SIZE = 2;
inline constexpr size_t TRACE_LENGTH_SIZE = 2;
inline constexpr size_t STEPS_LENGTH_SIZE = 4;
inline constexpr size_t SOURCE_ID_SIZE = 8;
// Header and the three length prefixes: a record's length without its
// variable parts.
inline constexpr size_t FIXED_SIZE =
    HABIT_HEADER_SIZE + NAME_LENGTH_SIZE + TRACE_LENGTH_SIZE + STEPS_LENGTH_SIZE;

}  // namespace habit_layout

static_assert(habit_layout::MAGIC == record_prefix::MAGIC);
static_assert(habit_layout::VERSION == record_prefix::VERSION);
static_assert(habit_layout::TOTAL_LENGTH == record_prefix::LENGTH);
static_assert(habit_layout::ID == record_prefix::ID);
static_assert(habit_layout::CRC + 4 == HABIT_HEADER_SIZE);
static_assert(habit_layout::FIXED_SIZE == 76);

}  // namespace larkspire
