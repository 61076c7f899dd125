// Learned habits: the Habit, its "HAB1" byte form in habits.db and
// habits_wal.log (layout in memory/habit_format.h), its in-memory summary
// HabitMeta, the process-wide HabitsIndex, and the similarity rules with
// which habits are reinforced and matched to requests.
//
// A stored habit record is written once per id. Reinforcement changes only
// the HabitMeta in memory; a restart loads the stored values again.
//
// The HabitsIndex mutex is never held while taking the habits writer
// handle's mutex, nor the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/index_slot.h"
#include "memory/meta_table.h"
#include "utils/file_io.h"
#include "utils/result.h"

namespace larkspire {

struct Habit {
  uint64_t id = 0;             // never 0 for a stored habit
  float mastery = 0.0f;        // 0..1
  float reinforcement = 0.0f;  // 0..1
  uint32_t usage_count = 0;
  uint64_t last_used_at = 0;  // unix seconds
  int8_t valence = 0;         // -128 is written as -127
  uint8_t arousal = 0;
  uint8_t dominance = 0;
  uint32_t agent_id = 0;
  uint64_t thread_id = 0;
  std::vector<uint64_t> source_ids;  // episode ids the habit came from
  uint16_t source_count = 0;         // number of sources; may exceed source_ids
  std::string name;                  // UTF-8
  std::string trace;                 // UTF-8
  std::string steps;                 // UTF-8
  std::vector<float> embedding;      // exactly 384 values

  bool operator==(const Habit&) const = default;
};

// The record's bytes, CRC included. Empty when the habit cannot be written
// as a readable record: an embedding of other than 384 values, a name or
// trace over 65 535 bytes, or a total length over 4 GiB.
std::string serialize_habit(const Habit& habit);

struct ParsedHabit {
  Habit habit;
  uint32_t length = 0;  // total length
  uint32_t crc = 0;     // the stored CRC-32
  uint8_t version = 0;
};

// Parses the habit record starting at `pos`. Nothing when the bytes there are
// too short, of another magic or version, state a length below the header or
// past the buffer (counted with report_startup_error), fail the CRC (counted),
// hold a text outside the record, cannot hold 384 embedding values, or are
// followed within the record by something other than whole source ids (how
// an embedding of another size shows). Reads at most 18 source ids;
// source_count keeps its stored value. Texts are decoded as UTF-8 with
// U+FFFD for invalid sequences.
std::optional<ParsedHabit> parse_habit(std::string_view buffer, size_t pos);

struct HabitMeta {
  std::vector<float> embedding;
  uint64_t id = 0;
  uint64_t last_used_at = 0;
  uint64_t thread_id = 0;
  uint32_t length = 0;  // the record's total length
  float mastery = 0.0f;
  float reinforcement = 0.0f;
  uint32_t usage_count = 0;
  uint32_t agent_id = 0;
  uint32_t crc = 0;
  uint16_t source_count = 0;
  uint8_t version = 0;
  int8_t valence = 0;
  uint8_t arousal = 0;
  uint8_t dominance = 0;
  // Where the record lies in habits.db; 0 and 0 until known.
  uint64_t habit_db_offset = 0;
  uint64_t habit_db_size = 0;
  // The embedding's squared norm, summed as cosine() sums it; set by
  // refresh_derived, which the index calls on every upsert.
  float embedding_norm_sq = 0.0f;

  void refresh_derived();
};

// id -> HabitMeta, in the layout of MetaTable: a scan meets habits in file
// order, then in the order they were inserted.
using HabitsIndex = MetaTable<HabitMeta>;

// Every habit of habits.db's content, at its position, up to the first record
// that fails to parse, has id 0 or a total length of 68 or less.
HabitsIndex load_habits_index(std::string_view content);
// The same for the file at `path`; a missing or unreadable file gives an
// empty index.
HabitsIndex load_habits_index_file(const std::string& path);

// Cosine of two vectors of the same length, summed in index order in 32-bit
// floats; nothing when either squared norm is below 1e-9.
std::optional<float> cosine(std::span<const float> a, std::span<const float> b);

// The functions below work on one index. For the process-wide index:
// REQUIRES: its mutex held.

// Adds or replaces the habit's meta at location 0, 0.
void insert_habit_meta(HabitsIndex& index, const Habit& habit);

struct SimilarHabit {
  uint64_t id = 0;
  float similarity = 0.0f;
};
// The habit of `agent_id` (with a 384-value embedding) most similar to
// `query`, if its cosine is at least 0.82. Of equally similar habits the
// first met in scan order wins.
std::optional<SimilarHabit> find_similar_habit(const HabitsIndex& index,
                                               std::span<const float> query, uint32_t agent_id);

std::optional<HabitMeta> get_habit_meta(const HabitsIndex& index, uint64_t id);

// One reinforcement, in memory only: mastery + 0.02 (at most 1), reinforcement
// moved a tenth of the way to 1, one more use and one more source (both
// saturating), last used `now`. False when the id is not indexed.
bool reinforce_habit(HabitsIndex& index, uint64_t id, uint64_t now);

// cosine + 0.08 x mastery; absent when the habit is another agent's, the
// query is empty or sized differently, a squared norm is below 1e-9, or the
// cosine is below 0.55.
std::optional<float> habit_match_score(const HabitMeta& meta, std::span<const float> query,
                                       uint32_t agent_id);

struct HabitMatch {
  uint64_t id = 0;
  float score = 0.0f;
  uint64_t offset = 0;  // the habit's location in habits.db
  uint64_t size = 0;
};
// habit_match_score of every habit of `agent_id`, keeping the matches in
// scan order; the scores are bit for bit those of habit_match_score. The
// dot products run on the widest scan kernel, many habits at once. `out`
// is replaced.
void match_habits(const HabitsIndex& index, std::span<const float> query, uint32_t agent_id,
                  std::vector<HabitMatch>* out);

// Publishes a stored habit's location; an unknown id changes nothing.
void set_habit_location(HabitsIndex& index, uint64_t id, uint64_t offset, uint64_t size);

// The habit stored at a location, when it parses and carries the expected id.
std::optional<Habit> read_habit(const File& habits_db, uint64_t id, uint64_t offset, uint64_t size);

// The process-wide index: filled once by start-up, never emptied.
IndexSlot<HabitsIndex>& habits_index_slot();

// Fills the slot; "Habits index already initialized" when it is filled.
inline Status install_habits_index(HabitsIndex index) {
  return habits_index_slot().install(std::move(index));
}

// Runs `fn(HabitsIndex&)` under the slot's mutex. Returns false, without
// calling `fn`, when the slot is empty.
template <typename Fn>
bool with_habits_index(Fn&& fn) {
  return habits_index_slot().with(std::forward<Fn>(fn));
}

}  // namespace larkspire
