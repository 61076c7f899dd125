#include "memory/memory_index.h"

#include <atomic>
#include <cmath>

#include "memory/record_format.h"
#include "utils/coding.h"
#include "utils/file_io.h"

namespace larkspire {
namespace {

// Squared norms below this make a pair incomparable.
constexpr float MIN_SQUARED_NORM = 1e-9f;
constexpr float MIN_COSINE = 0.6f;
constexpr uint64_t SECONDS_PER_DAY = 86400;

// The score once the dot product is known. Every value is a 32-bit float
// and every operation is written in the order of the formula, so that the
// scan and the single score agree bit for bit (the module is built without
// floating-point contraction); `terms` are those score_terms_of gives for
// the memory, whether computed now or kept in the index.
std::optional<float> finish_score(uint64_t occurred_at, float boost, const MemoryScoreTerms& terms,
                                  float dot, float query_norm_sq, float query_norm, uint64_t now) {
  if (query_norm_sq < MIN_SQUARED_NORM || terms.norm_sq < MIN_SQUARED_NORM) return std::nullopt;
  const float cosine = dot / (query_norm * terms.norm);
  if (!(cosine >= MIN_COSINE)) return std::nullopt;  // a NaN cosine is no candidate either

  // Whole days since the memory happened; the future counts as today.
  const uint64_t days = now > occurred_at ? (now - occurred_at) / SECONDS_PER_DAY : 0;
  const float recency = std::exp(-static_cast<float>(days) * terms.rate);
  return recency * (cosine * terms.salience * terms.factors * boost * terms.tier_factor *
                    terms.counter_factor);
}

bool is_candidate(const MemoryMeta& m, std::span<const float> query, uint32_t agent_id) {
  return m.agent_id == agent_id && m.active && !query.empty() && query.size() == m.embedding.size();
}

// Sums in index order, one value after the other: the order fixes the
// rounding, and retrieval_score and the scan must round alike.
float squared_norm(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return sum;
}

}  // namespace

MemoryScoreTerms score_terms_of(const MemoryMeta& m) {
  MemoryScoreTerms t;
  t.norm_sq = squared_norm(m.embedding);
  t.norm = std::sqrt(t.norm_sq);
  const float confidence = 0.6f * m.certainty + 0.4f * m.familiarity;
  t.rate = std::fmax(0.004f - 0.0038f * (confidence * confidence), 0.0002f);
  t.salience = 1.0f + 0.4f * static_cast<float>(m.arousal) / 255.0f + 0.4f * m.self_relevance;
  const float certainty_factor =
      m.certainty >= 0.6f ? 1.0f + 0.3f * (m.certainty - 0.6f) : 1.0f - 0.8f * (0.6f - m.certainty);
  const float familiarity_factor = 1.0f - 0.15f * std::fmax(m.familiarity - 0.2f, 0.0f);
  const float difficulty = std::fmax(m.retrieval_difficulty - 0.3f, 0.0f);
  const float difficulty_factor = difficulty > 0.7f ? 1.14f : 1.0f + 0.2f * difficulty;
  t.factors = difficulty_factor * familiarity_factor * certainty_factor;
  t.tier_factor = m.tier == 1 ? 1.1f : 0.9f;
  t.counter_factor = m.counter_1 == 0 ? 1.0f : 0.85f;
  return t;
}

void MemoryMeta::refresh_derived() {
  score_terms = score_terms_of(*this);
}

MemoryScanRow MemoryScanRow::of(const MemoryMeta& meta) {
  MemoryScanRow row;
  row.embedding = meta.embedding.data();
  // An inactive entry (never stored by the index's own updates) matches no
  // query: no query has dimension 0.
  row.dimension = meta.active ? static_cast<uint32_t>(meta.embedding.size()) : 0;
  row.boost = meta.boost;
  row.id = meta.id;
  row.occurred_at = meta.occurred_at;
  row.db_offset = meta.db_offset;
  row.db_size = meta.db_size;
  row.terms = meta.score_terms;
  return row;
}

namespace {

// Whether the entry at `slot`, `time` takes `choice`'s place: a strictly
// earlier (or later) time, or an equal time at a lower slot.
bool takes_place(const MemoryAgentDigest::Choice& choice, size_t slot, uint64_t time,
                 bool later) {
  if (choice.slot == MemoryAgentDigest::NONE) return true;
  if (time != choice.time) return later ? time > choice.time : time < choice.time;
  return slot < choice.slot;
}

}  // namespace

void MemoryAgentDigest::add(const MemoryMeta& meta, size_t slot) {
  if (!meta.active) return;
  const uint64_t time = meta.occurred_at;
  if (takes_place(earliest, slot, time, false)) earliest = {slot, time};
  if (meta.kind == RecordKind::ThreadSummary) {
    ++summaries;
    if (takes_place(latest_summary, slot, time, true)) latest_summary = {slot, time};
  } else if (takes_place(latest_other, slot, time, true)) {
    latest_other = {slot, time};
  }
}

MemoryMeta make_memory_meta(const ParsedRecord& parsed, uint64_t db_offset, uint64_t db_size) {
  const MemoryRecord& r = parsed.record;
  MemoryMeta m;
  m.embedding.assign(r.embedding.begin(), r.embedding.end());
  m.mood = r.mood;
  m.reactivity = r.reactivity;
  m.agency = r.agency;
  m.integration = r.integration;
  m.id = r.id;
  m.occurred_at = r.occurred_at;
  m.stored_at = r.stored_at;
  m.thread_id = r.thread_id;
  m.length = parsed.length;
  m.agent_id = r.agent_id;
  m.self_relevance = r.self_relevance;
  m.certainty = r.certainty;
  m.familiarity = r.familiarity;
  m.retrieval_difficulty = r.retrieval_difficulty;
  m.aux_float_1 = r.aux_float_1;
  m.aux_float_2 = r.aux_float_2;
  m.text_length = static_cast<uint32_t>(r.text.size());
  m.embedding_count = static_cast<uint32_t>(r.embedding.size());
  m.crc = parsed.crc;
  m.counter_1 = r.counter_1;
  m.counter_2 = r.counter_2;
  m.counter_3 = r.counter_3;
  m.key_count = static_cast<uint16_t>(r.keys.size());
  m.valence = r.valence;
  m.arousal = r.arousal;
  m.dominance = r.dominance;
  m.hour_of_day = r.hour_of_day;
  m.tier = r.tier;
  m.kind = r.kind;
  m.active = true;
  m.db_offset = db_offset;
  m.db_size = db_size;
  m.boost = context_boost(r.context);
  return m;
}

MemoryIndex load_memory_index(const std::string& db_path) {
  MemoryIndex index;
  Result<std::string> content = read_whole_file(db_path);
  if (!content) return index;
  const std::string_view bytes = *content;
  size_t pos = 0;
  while (pos < bytes.size()) {
    std::optional<ParsedRecord> parsed = parse_record(bytes, pos);
    if (!parsed) break;
    if (parsed->record.active && !parsed->record.embedding.empty()) {
      index.upsert(make_memory_meta(*parsed, pos, parsed->length));
    }
    pos += parsed->length;
  }
  return index;
}

void index_record(MemoryIndex& index, const MemoryRecord& record) {
  if (!record.active || record.embedding.empty()) return;
  // The stored length and CRC are those of the bytes the writer will store.
  const std::string bytes = serialize_record(record);
  ParsedRecord parsed;
  parsed.record = record;
  parsed.length = static_cast<uint32_t>(bytes.size());
  parsed.crc =
      bytes.empty()
          ? 0
          : decode_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + record_layout::CRC);
  index.upsert(make_memory_meta(parsed, 0, 0));
}

void set_record_location(MemoryIndex& index, uint64_t id, uint64_t db_offset, uint64_t db_size) {
  index.update(id, [&](MemoryMeta& meta) {
    meta.db_offset = db_offset;
    meta.db_size = db_size;
  });
}

std::optional<float> retrieval_score(const MemoryMeta& meta, std::span<const float> query,
                                     uint32_t agent_id, uint64_t now) {
  if (!is_candidate(meta, query, agent_id)) return std::nullopt;
  float dot = 0.0f;
  for (size_t k = 0; k < query.size(); ++k) dot += query[k] * meta.embedding[k];
  const float query_norm_sq = squared_norm(query);
  return finish_score(meta.occurred_at, meta.boost, score_terms_of(meta), dot, query_norm_sq,
                      std::sqrt(query_norm_sq), now);
}

void score_memories(const MemoryIndex& index, std::span<const float> query, uint32_t agent_id,
                    uint64_t now, std::vector<ScoredMemory>* out) {
  score_memories(index, query, agent_id, now, out, widest_scan_kernel());
}

void score_memories(const MemoryIndex& index, std::span<const float> query, uint32_t agent_id,
                    uint64_t now, std::vector<ScoredMemory>* out, const ScanKernel& kernel) {
  out->clear();
  if (query.empty()) return;
  const float query_norm_sq = squared_norm(query);
  const float query_norm = std::sqrt(query_norm_sq);
  const size_t dimension = query.size();
  const size_t lanes = kernel.lanes;

  // The rows of one kernel call, gathered while the kernel works on the
  // previous call's (so that it can fetch their embeddings ahead); unused
  // lanes repeat the first embedding and their results are dropped.
  const MemoryScanRow* rows[2][MAX_SCAN_LANES];
  const float* embeddings[2][MAX_SCAN_LANES];
  size_t current = 0;  // the call whose rows are complete
  size_t pending = 0;  // rows of the current call, 0 while none is complete
  size_t gathering = 0;
  float dot[MAX_SCAN_LANES];
  const auto score_current = [&](const float* const* next) {
    for (size_t j = pending; j < lanes; ++j) embeddings[current][j] = embeddings[current][0];
    kernel.dots(embeddings[current], query.data(), dimension, dot, next);
    for (size_t j = 0; j < pending; ++j) {
      const MemoryScanRow& row = *rows[current][j];
      const std::optional<float> score = finish_score(row.occurred_at, row.boost, row.terms, dot[j],
                                                      query_norm_sq, query_norm, now);
      if (score) out->push_back({row.id, *score, row.db_offset, row.db_size});
    }
    pending = 0;
  };

  // Only the agent's own entries can be candidates: the others are not
  // even touched.
  const size_t next = 1;
  for (const MemoryScanRow& row : index.scan_rows_of(agent_id)) {
    if (row.dimension != dimension) continue;
    rows[current ^ next][gathering] = &row;
    embeddings[current ^ next][gathering] = row.embedding;
    if (++gathering < lanes) continue;
    if (pending > 0) score_current(embeddings[current ^ next]);
    current ^= next;
    pending = lanes;
    gathering = 0;
  }
  if (gathering > 0) {
    // The last call has nothing to fetch ahead: it "fetches" itself.
    for (size_t j = gathering; j < lanes; ++j) {
      embeddings[current ^ next][j] = embeddings[current ^ next][0];
    }
    if (pending > 0) score_current(embeddings[current ^ next]);
    current ^= next;
    pending = gathering;
  }
  if (pending > 0) score_current(embeddings[current]);
}

IndexSlot<MemoryIndex>& memory_index_slot() {
  // Never freed: detached threads may use the index until the process ends.
  static auto* slot = new IndexSlot<MemoryIndex>("Memory index already initialized");
  return *slot;
}

}  // namespace larkspire
