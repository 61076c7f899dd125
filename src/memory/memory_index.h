// The in-memory summary of every active memory record (MemoryMeta), the
// process-wide MemoryIndex that holds them, and the retrieval score with
// which requests rank them.
//
// Lock order: a thread holding the MemoryWriterHandle mutex may take the
// MemoryIndex mutex; no thread takes the writer handle's mutex while holding
// the MemoryIndex mutex. Every holder keeps the mutex for one scan or one
// update only, never across file access or upstream requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "memory/core_v3.h"
#include "memory/index_slot.h"
#include "memory/meta_table.h"
#include "memory/scan_kernels.h"
#include "utils/result.h"

namespace larkspire {

// The parts of a memory's retrieval score that depend on the memory alone
// (see retrieval_score).
struct MemoryScoreTerms {
  float norm_sq = 0.0f;  // the embedding's squared norm
  float norm = 0.0f;     // its square root
  float rate = 0.0f;     // of the recency decay per day
  float salience = 0.0f;
  float factors = 0.0f;  // difficulty x familiarity x certainty factors
  float tier_factor = 0.0f;
  float counter_factor = 0.0f;
};

struct MemoryMeta;

// What the retrieval scan reads of one entry, kept by the index in the
// entry's agent list (see MetaTable), so that a scan reads these rows one
// after the other and the embeddings in their arena, and nothing else.
struct MemoryScanRow {
  const float* embedding = nullptr;  // into the entry's embedding
  uint32_t dimension = 0;
  float boost = 1.0f;
  uint64_t id = 0;
  uint64_t occurred_at = 0;
  uint64_t db_offset = 0;
  uint64_t db_size = 0;
  MemoryScoreTerms terms;

  static MemoryScanRow of(const MemoryMeta& meta);
};

// The entries of one agent that its inner-state text is built from: the
// earliest, the latest thread summary and the latest entry of any other
// kind (of equal times, the lowest slot, the first an ascending walk
// meets), and how many thread summaries there are. Kept by the index as
// entries are added (see MetaTable), so that a request need not walk the
// agent's entries.
struct MemoryAgentDigest {
  static constexpr size_t NONE = static_cast<size_t>(-1);
  struct Choice {
    size_t slot = NONE;
    uint64_t time = 0;
  };
  Choice earliest;
  Choice latest_summary;
  Choice latest_other;
  uint64_t summaries = 0;

  // Folds in the entry at `slot`; inactive entries count for nothing.
  void add(const MemoryMeta& meta, size_t slot);
};

struct MemoryMeta {
  using ScanRow = MemoryScanRow;
  using AgentDigest = MemoryAgentDigest;

  // Copy, so that scoring needs no file access. In an index it lives in the
  // agent's EmbeddingArena; copies taken out of an index use the heap.
  std::pmr::vector<float> embedding;
  float mood = 0.0f;
  float reactivity = 0.0f;
  float agency = 0.0f;
  float integration = 0.0f;
  uint64_t id = 0;
  uint64_t occurred_at = 0;
  uint64_t stored_at = 0;
  uint64_t thread_id = 0;
  uint32_t length = 0;  // the record's total length
  uint32_t agent_id = 0;
  float self_relevance = 0.0f;
  float certainty = 0.0f;
  float familiarity = 0.0f;
  float retrieval_difficulty = 0.0f;
  float aux_float_1 = 0.0f;
  float aux_float_2 = 0.0f;
  uint32_t text_length = 0;
  uint32_t embedding_count = 0;
  uint32_t crc = 0;
  uint16_t counter_1 = 0;
  uint16_t counter_2 = 0;
  uint16_t counter_3 = 0;
  uint16_t key_count = 0;
  int8_t valence = 0;
  uint8_t arousal = 0;
  uint8_t dominance = 0;
  uint8_t hour_of_day = 0;
  uint8_t tier = 0;
  RecordKind kind = RecordKind::Episode;
  bool active = true;  // always true in the index
  // Where the record lies in main.db; 0 and 0 until its write is acknowledged.
  uint64_t db_offset = 0;
  uint64_t db_size = 0;
  float boost = 1.0f;  // context_boost of the record's context map
  // score_terms_of(*this), set by refresh_derived, which MemoryIndex::upsert
  // calls. The scan reads them instead of working them out again for every
  // query; retrieval_score works them out afresh.
  MemoryScoreTerms score_terms;

  void refresh_derived();
};

// The summary of a parsed record located at `db_offset`, `db_size` (0, 0 for
// a record not yet stored).
MemoryMeta make_memory_meta(const ParsedRecord& parsed, uint64_t db_offset, uint64_t db_size);

// id -> MemoryMeta, in the layout of MetaTable.
using MemoryIndex = MetaTable<MemoryMeta>;

// Reads main.db whole and indexes every active record with an embedding, at
// its position in the file, up to the first record that does not parse (the
// bytes after it are ignored). A missing, unreadable or empty file gives an
// empty index.
MemoryIndex load_memory_index(const std::string& db_path);

// Indexes a record just handed to the writer, at location 0, 0; an inactive
// record or one without an embedding is left out. REQUIRES: the index's
// mutex held (for the process-wide index).
void index_record(MemoryIndex& index, const MemoryRecord& record);

// Publishes a stored record's location; an id that is not indexed changes
// nothing. REQUIRES: the index's mutex held (for the process-wide index).
void set_record_location(MemoryIndex& index, uint64_t id, uint64_t db_offset, uint64_t db_size);

// Relevance of `meta` to `query` for `agent_id` at `now` (unix seconds), in
// 32-bit float arithmetic; absent when the meta is not a candidate (another
// agent, inactive, empty or differently sized query, a squared norm below
// 1e-9, a cosine below 0.6).
std::optional<float> retrieval_score(const MemoryMeta& meta, std::span<const float> query,
                                     uint32_t agent_id, uint64_t now);

// The terms of retrieval_score that depend on `meta` alone, computed exactly
// as retrieval_score computes them.
MemoryScoreTerms score_terms_of(const MemoryMeta& meta);

struct ScoredMemory {
  uint64_t id = 0;
  float score = 0.0f;
  uint64_t db_offset = 0;
  uint64_t db_size = 0;
};

// retrieval_score of every entry of `agent_id` (no other entry can be a
// candidate, and none is read), keeping the candidates in scan order; the
// scores are bit for bit those of retrieval_score. `out` is replaced.
void score_memories(const MemoryIndex& index, std::span<const float> query, uint32_t agent_id,
                    uint64_t now, std::vector<ScoredMemory>* out);

// The same with a given kernel of scan_kernels() (the one above uses the
// widest), so that each can be compared with retrieval_score. Reads only
// the agent's scan rows (with the score_terms upsert keeps) and embeddings.
void score_memories(const MemoryIndex& index, std::span<const float> query, uint32_t agent_id,
                    uint64_t now, std::vector<ScoredMemory>* out, const ScanKernel& kernel);

// The process-wide index: filled once by start-up, never emptied.
IndexSlot<MemoryIndex>& memory_index_slot();

// Fills the slot; "Memory index already initialized" when it is filled.
inline Status install_memory_index(MemoryIndex index) {
  return memory_index_slot().install(std::move(index));
}

// Runs `fn(MemoryIndex&)` under the slot's mutex. Returns false, without
// calling `fn`, when the slot is empty.
template <typename Fn>
bool with_memory_index(Fn&& fn) {
  return memory_index_slot().with(std::forward<Fn>(fn));
}

}  // namespace larkspire
