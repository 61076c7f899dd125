/*
 * Encodes and decodes HAB1 habit records, builds the in-memory habits index from a habits file,
 * and scores an agent's habits against a query embedding. Loading parses records back to back and
 * keeps one HabitMeta per habit with its offset and size in the file; read_habit later fetches the
 * full record again from those coordinates. reinforce_habit changes only the in-memory metadata.
 * match_habits sends embeddings through the widest scan kernel in groups and divides by each
 * meta's cached squared norm, which HabitMeta::refresh_derived fills, to reach the same scores as
 * habit_match_score.
 */
#include "memory/habits_core.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "memory/habit_format.h"
#include "memory/record_file.h"
#include "memory/scan_kernels.h"
#include "utils/coding.h"
#include "utils/crc32.h"
#include "utils/process_state.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

namespace L = habit_layout;

// A squared norm below this leaves the cosine undefined: cosine() returns nothing and match_habits
// skips the entry.
constexpr float MIN_SQUARED_NORM = 1e-9f;
// find_similar_habit reports a habit only when its cosine reaches this value.
constexpr float SIMILAR_HABIT_COSINE = 0.82f;
constexpr float MATCH_MIN_COSINE = 0.55f;
constexpr float MATCH_MASTERY_WEIGHT = 0.08f;
// The largest total that the record's u32 length field can state; a longer habit serializes to
// nothing.
constexpr uint64_t MAX_RECORD_LENGTH = std::numeric_limits<uint32_t>::max();
// The largest name or trace length that a u16 prefix can state.
constexpr size_t MAX_SHORT_TEXT = 0xFFFF;

uint8_t* mutable_bytes(std::string& s) {
  return reinterpret_cast<uint8_t*>(s.data());
}
const uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Copies the habit's header fields and embedding into index metadata, together with the record's
// length, CRC, version and location in the habits file. embedding_norm_sq is not set here.
HabitMeta make_habit_meta(const Habit& h, uint32_t length, uint32_t crc, uint8_t version,
                          uint64_t offset, uint64_t size) {
  HabitMeta m;
  m.embedding = h.embedding;
  m.id = h.id;
  m.last_used_at = h.last_used_at;
  m.thread_id = h.thread_id;
  m.length = length;
  m.mastery = h.mastery;
  m.reinforcement = h.reinforcement;
  m.usage_count = h.usage_count;
  m.agent_id = h.agent_id;
  m.crc = crc;
  m.source_count = h.source_count;
  m.version = version;
  m.valence = h.valence;
  m.arousal = h.arousal;
  m.dominance = h.dominance;
  m.habit_db_offset = offset;
  m.habit_db_size = size;
  return m;
}

}  // namespace

// Sums over a's length, so b must be at least as long. Example: (1,0) and (1,1) give dot 1 and
// squared norms 1 and 2, so the result is 1/√2 ≈ 0.707.
std::optional<float> cosine(std::span<const float> a, std::span<const float> b) {
  float dot = 0.0f;
  float a_norm_sq = 0.0f;
  float b_norm_sq = 0.0f;
  for (size_t k = 0; k < a.size(); ++k) {
    dot += a[k] * b[k];
    a_norm_sq += a[k] * a[k];
    b_norm_sq += b[k] * b[k];
  }
  if (a_norm_sq < MIN_SQUARED_NORM || b_norm_sq < MIN_SQUARED_NORM) return std::nullopt;
  return dot / (std::sqrt(a_norm_sq) * std::sqrt(b_norm_sq));
}

namespace {

// Summed as cosine() sums each squared norm, so that the cached value and
// cosine's own agree bit for bit.
float squared_norm(std::span<const float> v) {
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  return sum;
}

}  // namespace

// Must run again whenever the embedding changes, because match_habits divides by this cached value
// instead of recomputing it.
void HabitMeta::refresh_derived() {
  embedding_norm_sq = squared_norm(embedding);
}

// Empty when the embedding is not exactly 384 values, when the name or trace is over 65 535 bytes,
// or when the total exceeds the u32 maximum. The total is summed in 64 bits so that this check
// cannot wrap.
std::string serialize_habit(const Habit& h) {
  if (h.embedding.size() != HABIT_EMBEDDING_VALUES || h.name.size() > MAX_SHORT_TEXT ||
      h.trace.size() > MAX_SHORT_TEXT) {
    return std::string();
  }
  // Example: empty name, trace and steps with two source ids give 76 + 1536 + 16 = 1628 bytes.
  const uint64_t total = L::FIXED_SIZE + uint64_t{h.name.size()} + h.trace.size() + h.steps.size() +
                         4 * uint64_t{HABIT_EMBEDDING_VALUES} +
                         L::SOURCE_ID_SIZE * uint64_t{h.source_ids.size()};
  if (total > MAX_RECORD_LENGTH) return std::string();

  std::string out(HABIT_HEADER_SIZE, '\0');  // reserved bytes and CRC stay zero for now
  out.reserve(total);
  uint8_t* p = mutable_bytes(out);
  encode_u32(p + L::MAGIC, HABIT_MAGIC);
  p[L::VERSION] = HABIT_VERSION;
  encode_u32(p + L::TOTAL_LENGTH, static_cast<uint32_t>(total));
  encode_u64(p + L::ID, h.id);
  encode_f32(p + L::MASTERY, h.mastery);
  encode_f32(p + L::REINFORCEMENT, h.reinforcement);
  encode_u32(p + L::USAGE_COUNT, h.usage_count);
  encode_u64(p + L::LAST_USED_AT, h.last_used_at);
  // -128 is stored as -127, so stored valences stay within -127..127.
  p[L::VALENCE] = static_cast<uint8_t>(h.valence == -128 ? int8_t{-127} : h.valence);
  p[L::AROUSAL] = h.arousal;
  p[L::DOMINANCE] = h.dominance;
  encode_u32(p + L::AGENT_ID, h.agent_id);
  encode_u64(p + L::THREAD_ID, h.thread_id);
  encode_u16(p + L::SOURCE_COUNT, h.source_count);

  put_u16(&out, static_cast<uint16_t>(h.name.size()));
  out += h.name;
  put_u16(&out, static_cast<uint16_t>(h.trace.size()));
  out += h.trace;
  put_u32(&out, static_cast<uint32_t>(h.steps.size()));
  out += h.steps;
  for (float value : h.embedding) put_f32(&out, value);
  for (uint64_t source : h.source_ids) put_u64(&out, source);
  // The CRC is computed over the finished record while its CRC field is still zero, which is the
  // state parse_habit reproduces when it checks.
  encode_u32(mutable_bytes(out) + L::CRC, crc32(out));
  return out;
}

// Nothing for a short buffer, another magic or version, a length below the header or past the
// buffer, a CRC mismatch, texts or embedding running past the record, or a tail that is not whole
// source ids. Only the length and CRC rejections are counted with report_startup_error.
std::optional<ParsedHabit> parse_habit(std::string_view buffer, size_t pos) {
  if (pos > buffer.size() || buffer.size() - pos < HABIT_HEADER_SIZE) return std::nullopt;
  const uint8_t* p = bytes_of(buffer) + pos;
  if (decode_u32(p + L::MAGIC) != HABIT_MAGIC || p[L::VERSION] != HABIT_VERSION) {
    return std::nullopt;
  }
  const uint32_t n = decode_u32(p + L::TOTAL_LENGTH);
  if (n < HABIT_HEADER_SIZE || n > buffer.size() - pos) {
    report_startup_error();
    return std::nullopt;
  }
  static constexpr uint8_t ZEROS[4] = {0, 0, 0, 0};
  // Computes the CRC in three pieces, with four zero bytes in place of the stored CRC, so the
  // record need not be copied.
  uint32_t state = crc32_update(CRC32_INIT, p, L::CRC);
  state = crc32_update(state, ZEROS, 4);
  state = crc32_update(state, p + HABIT_HEADER_SIZE, n - HABIT_HEADER_SIZE);
  const uint32_t stored_crc = decode_u32(p + L::CRC);
  if (crc32_finish(state) != stored_crc) {
    report_startup_error();
    return std::nullopt;
  }

  ParsedHabit parsed;
  parsed.length = n;
  parsed.crc = stored_crc;
  parsed.version = p[L::VERSION];
  Habit& h = parsed.habit;
  h.id = decode_u64(p + L::ID);
  h.mastery = decode_f32(p + L::MASTERY);
  h.reinforcement = decode_f32(p + L::REINFORCEMENT);
  h.usage_count = decode_u32(p + L::USAGE_COUNT);
  h.last_used_at = decode_u64(p + L::LAST_USED_AT);
  h.valence = static_cast<int8_t>(p[L::VALENCE]);
  h.arousal = p[L::AROUSAL];
  h.dominance = p[L::DOMINANCE];
  h.agent_id = decode_u32(p + L::AGENT_ID);
  h.thread_id = decode_u64(p + L::THREAD_ID);
  h.source_count = decode_u16(p + L::SOURCE_COUNT);

  const std::string_view record(reinterpret_cast<const char*>(p), n);
  size_t at = L::NAME;
  // Reads one length-prefixed text lying wholly within the record.
  const auto read_text = [&](size_t prefix_size, std::string* out) {
    if (n - at < prefix_size) return false;
    // Name and trace have u16 prefixes; steps has a u32 prefix.
    const size_t length = prefix_size == 2 ? decode_u16(p + at) : decode_u32(p + at);
    at += prefix_size;
    // Written as n - at rather than at + length, so a huge stored length cannot wrap the sum; at ≤
    // n holds here.
    if (n - at < length) return false;
    *out = decode_utf8_lossy(record.substr(at, length));
    at += length;
    return true;
  };
  if (!read_text(L::NAME_LENGTH_SIZE, &h.name) || !read_text(L::TRACE_LENGTH_SIZE, &h.trace) ||
      !read_text(L::STEPS_LENGTH_SIZE, &h.steps)) {
    return std::nullopt;
  }

  if (n - at < 4 * HABIT_EMBEDDING_VALUES) return std::nullopt;
  h.embedding.resize(HABIT_EMBEDDING_VALUES);
  for (size_t i = 0; i < HABIT_EMBEDDING_VALUES; ++i) h.embedding[i] = decode_f32(p + at + 4 * i);
  at += 4 * HABIT_EMBEDDING_VALUES;
  // Only whole source ids may follow. An embedding of 383 values followed by
  // source ids would otherwise read the first half of an id as its 384th
  // value.
  if ((n - at) % L::SOURCE_ID_SIZE != 0) return std::nullopt;

  // At most 18 ids are kept, and fewer when the record holds fewer than source_count. With
  // source_count 25 and 25 ids stored, 18 are read; the rest stay covered by the CRC but are not
  // read.
  const size_t wanted = std::min<size_t>(h.source_count, HABIT_MAX_SOURCE_IDS_READ);
  while (h.source_ids.size() < wanted && n - at >= L::SOURCE_ID_SIZE) {
    h.source_ids.push_back(decode_u64(p + at));
    at += L::SOURCE_ID_SIZE;
  }
  return parsed;
}

// Stops at the first record that fails to parse, has id 0 or has no bytes after its header, and
// ignores everything after it. Each meta records its record's own offset and length within
// content.
HabitsIndex load_habits_index(std::string_view content) {
  HabitsIndex index;
  size_t pos = 0;
  while (pos < content.size()) {
    std::optional<ParsedHabit> parsed = parse_habit(content, pos);
    if (!parsed || parsed->habit.id == 0 || parsed->length <= HABIT_HEADER_SIZE) break;
    index.upsert(make_habit_meta(parsed->habit, parsed->length, parsed->crc, parsed->version, pos,
                                 parsed->length));
    pos += parsed->length;
  }
  return index;
}

HabitsIndex load_habits_index_file(const std::string& path) {
  Result<std::string> content = read_whole_file(path);
  // An unreadable file yields an empty index, the same as an empty file.
  if (!content) return HabitsIndex();
  return load_habits_index(*content);
}

void insert_habit_meta(HabitsIndex& index, const Habit& habit) {
  // The stored length and CRC are those of the bytes the writer will store.
  const std::string bytes = serialize_habit(habit);
  // A habit that cannot be serialized gets length 0 and CRC 0. The location stays 0,0 until
  // set_habit_location records it.
  const uint32_t crc = bytes.empty() ? 0 : decode_u32(bytes_of(bytes) + L::CRC);
  index.upsert(
      make_habit_meta(habit, static_cast<uint32_t>(bytes.size()), crc, HABIT_VERSION, 0, 0));
}

std::optional<SimilarHabit> find_similar_habit(const HabitsIndex& index,
                                               std::span<const float> query, uint32_t agent_id) {
  if (query.size() != HABIT_EMBEDDING_VALUES) return std::nullopt;
  std::optional<SimilarHabit> best;
  for (const HabitMeta& meta : index.entries()) {
    if (meta.agent_id != agent_id || meta.embedding.size() != HABIT_EMBEDDING_VALUES) continue;
    const float similarity = cosine(query, meta.embedding).value_or(0.0f);
    // A NaN is greater than nothing; kept as the first best, it would block
    // every habit after it.
    if (std::isnan(similarity)) continue;
    if (!best || similarity > best->similarity) best = SimilarHabit{meta.id, similarity};
  }
  if (!best || !(best->similarity >= SIMILAR_HABIT_COSINE)) return std::nullopt;
  return best;
}

std::optional<HabitMeta> get_habit_meta(const HabitsIndex& index, uint64_t id) {
  const HabitMeta* meta = index.find(id);
  if (meta == nullptr) return std::nullopt;
  return *meta;
}

// Mastery rises by 0.02 up to 1. Reinforcement moves a tenth of the way toward 1, so 0.5 becomes
// 0.55. Both counters stop at their maximum instead of wrapping. Only the index entry changes.
bool reinforce_habit(HabitsIndex& index, uint64_t id, uint64_t now) {
  HabitMeta* m = index.find(id);
  if (m == nullptr) return false;
  m->mastery = std::fmin(m->mastery + 0.02f, 1.0f);
  m->reinforcement = std::fmin(std::fmax(0.9f * m->reinforcement + 0.1f, 0.0f), 1.0f);
  if (m->usage_count != std::numeric_limits<uint32_t>::max()) ++m->usage_count;
  if (m->source_count != std::numeric_limits<uint16_t>::max()) ++m->source_count;
  m->last_used_at = now;
  return true;
}

// Nothing for another agent, an empty or differently sized query, a degenerate norm, or a cosine
// under 0.55 or NaN.
std::optional<float> habit_match_score(const HabitMeta& meta, std::span<const float> query,
                                       uint32_t agent_id) {
  if (meta.agent_id != agent_id || query.empty() || query.size() != meta.embedding.size()) {
    return std::nullopt;
  }
  const std::optional<float> cos = cosine(query, meta.embedding);
  if (!cos || !(*cos >= MATCH_MIN_COSINE)) return std::nullopt;
  return *cos + MATCH_MASTERY_WEIGHT * meta.mastery;
}

// Clears out, then appends each of the agent's habits whose cosine reaches MATCH_MIN_COSINE, with
// its score and file location. Results are unsorted, in the order positions_of yields them.
void match_habits(const HabitsIndex& index, std::span<const float> query, uint32_t agent_id,
                  std::vector<HabitMatch>* out) {
  out->clear();
  if (query.empty()) return;
  const ScanKernel& kernel = widest_scan_kernel();
  // The query's squared norm is the same for every entry, so it is computed once.
  const float query_norm_sq = squared_norm(query);
  const HabitMeta* metas[MAX_SCAN_LANES];
  const float* embeddings[MAX_SCAN_LANES];
  float dot[MAX_SCAN_LANES];
  size_t gathered = 0;
  // Unused lanes repeat the first embedding; their results are dropped.
  const auto score_gathered = [&] {
    for (size_t j = gathered; j < kernel.lanes; ++j) embeddings[j] = embeddings[0];
    kernel.dots(embeddings, query.data(), query.size(), dot, embeddings);
    for (size_t j = 0; j < gathered; ++j) {
      const HabitMeta& meta = *metas[j];
      // cosine() and habit_match_score(), with the sums taken from above.
      if (query_norm_sq < MIN_SQUARED_NORM || meta.embedding_norm_sq < MIN_SQUARED_NORM) continue;
      const float cos = dot[j] / (std::sqrt(query_norm_sq) * std::sqrt(meta.embedding_norm_sq));
      if (!(cos >= MATCH_MIN_COSINE)) continue;
      out->push_back({meta.id, cos + MATCH_MASTERY_WEIGHT * meta.mastery, meta.habit_db_offset,
                      meta.habit_db_size});
    }
    gathered = 0;
  };
  for (const size_t position : index.positions_of(agent_id)) {
    const HabitMeta& meta = index.entries()[position];
    // Agent and embedding length are checked again, because the kernel reads query.size() values
    // from each embedding it is given.
    if (meta.agent_id != agent_id || meta.embedding.size() != query.size()) continue;
    metas[gathered] = &meta;
    embeddings[gathered] = meta.embedding.data();
    if (++gathered == kernel.lanes) score_gathered();
  }
  // Scores the last, partly filled group.
  if (gathered > 0) score_gathered();
}

// An unknown id is ignored.
void set_habit_location(HabitsIndex& index, uint64_t id, uint64_t offset, uint64_t size) {
  HabitMeta* meta = index.find(id);
  if (meta == nullptr) return;
  meta->habit_db_offset = offset;
  meta->habit_db_size = size;
}

// Reads size bytes at offset and parses them as one habit. Nothing when the read fails, the bytes
// are not an intact record, or the record's id differs from id, so a location belonging to another
// habit yields nothing.
std::optional<Habit> read_habit(const File& habits_db, uint64_t id, uint64_t offset,
                                uint64_t size) {
  Result<std::string> bytes = read_record_bytes(habits_db, offset, size);
  if (!bytes) return std::nullopt;
  std::optional<ParsedHabit> parsed = parse_habit(*bytes, 0);
  if (!parsed || parsed->habit.id != id) return std::nullopt;
  return std::move(parsed->habit);
}

IndexSlot<HabitsIndex>& habits_index_slot() {
  // Never freed: detached threads may use the index until the process ends.
  static auto* slot = new IndexSlot<HabitsIndex>("Habits index already initialized");
  return *slot;
}

}  // namespace larkspire
