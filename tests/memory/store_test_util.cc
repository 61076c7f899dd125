/*
 * Builds records and habits whose every field comes from the id, so the same id always serializes
 * to the same bytes and the writer tests can compare files byte for byte. It also wraps small file
 * reads and writes and acknowledgement-queue reads, and builds a random index of metas with
 * unusual embeddings. Only mixed_index uses the random generator; the other builders need no
 * shared state and no call order.
 */
#include "store_test_util.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>

#include "support/temp_dir.h"

namespace larkspire::testing {

MemoryRecord sample_record(uint64_t id, uint32_t agent_id, size_t dimension) {
  MemoryRecord r;
  r.id = id;
  r.agent_id = agent_id;
  // Even ids get Episode and odd ids get ThreadSummary, so consecutive ids cover both kinds.
  r.kind = id % 2 == 0 ? RecordKind::Episode : RecordKind::ThreadSummary;
  // id % 255 minus 127 stays within -127..127 and never reaches -128; for example, id 1 gives
  // -126.
  r.valence = static_cast<int8_t>(static_cast<int>(id % 255) - 127);
  r.arousal = static_cast<uint8_t>(id * 3);
  r.dominance = static_cast<uint8_t>(id * 5);
  r.self_relevance = 0.1f;
  r.certainty = 0.2f;
  r.familiarity = 0.3f;
  r.retrieval_difficulty = 0.4f;
  r.occurred_at = 1700000000 + id;
  r.stored_at = 1700000500 + id;
  r.hour_of_day = static_cast<uint8_t>(id % 24);
  r.tier = 1;
  r.counter_1 = 0;
  r.counter_2 = 7;
  r.counter_3 = 1;
  r.aux_float_1 = 0.5f;
  r.thread_id = id * 1000;
  r.aux_float_2 = 0.25f;
  r.mood = 0.5f;
  r.reactivity = 0.6f;
  r.agency = 0.7f;
  r.integration = 0.8f;
  r.active = true;
  // The non-ASCII text and key check that multi-byte UTF-8 survives a round trip.
  r.text = "memory " + std::to_string(id) + " — прожитое событие";
  for (size_t k = 0; k < dimension; ++k) {
    // Each value is (id + k) % 7 - 2.5, so it lies in -2.5..3.5; for example, id 1 and k 0 give
    // -1.5.
    r.embedding.push_back(static_cast<float>((id + k) % 7) - 2.5f);
  }
  r.keys = {"key-" + std::to_string(id), "ключ"};
  r.context = {{"topic", 12.5f}, {"mood", -2.0f}};
  return r;
}

Habit sample_habit(uint64_t id, uint32_t agent_id) {
  Habit h;
  h.id = id;
  h.mastery = 0.1f;
  h.reinforcement = 0.5f;
  h.usage_count = 1;
  h.last_used_at = 1700000000 + id;
  h.valence = -3;
  h.arousal = 40;
  h.dominance = 50;
  h.agent_id = agent_id;
  h.thread_id = id * 10;
  h.source_ids = {id * 100};
  h.source_count = 1;
  h.name = "habit " + std::to_string(id);
  h.trace = "read logs -> fixed config -> restarted " + std::to_string(id);
  h.steps = "[\"read logs -> fixed config\"]";
  for (size_t k = 0; k < 384; ++k) h.embedding.push_back(static_cast<float>((id * 3 + k) % 11) - 5);
  return h;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string file_bytes(const std::filesystem::path& path) {
  return read_file(path);
}

uint64_t size_of_file(const std::filesystem::path& path) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  // A missing file reads as size 0, so it looks the same as an empty one.
  return error ? 0 : size;
}

std::vector<StoreAck> drain(const Receiver<StoreAck>& acks) {
  std::vector<StoreAck> out;
  StoreAck ack;
  while (acks.try_recv(&ack) == RecvStatus::kItem) out.push_back(ack);
  return out;
}

StoreAck next_ack(const Receiver<StoreAck>& acks) {
  StoreAck ack;
  // A timeout or a closed queue both yield a default-constructed ack.
  if (acks.recv_for(std::chrono::seconds(30), &ack) != RecvStatus::kItem) return StoreAck{};
  return ack;
}

MemoryIndex mixed_index(const std::vector<float>& query, size_t count, std::mt19937& random,
                        uint64_t now) {
  constexpr uint64_t DAY = 86400;
  constexpr float INF = std::numeric_limits<float>::infinity();
  const float NAN_VALUE = std::nanf("");
  constexpr float DENORMAL = 1e-41f;
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  MemoryIndex index;
  for (uint64_t id = 1; id <= count; ++id) {
    MemoryMeta m;
    m.id = id;
    // Gives agents 1..3 in an irregular order; for example, id 1 gives (1 + 0) % 3 = 1, so agent
    // 2.
    m.agent_id = 1 + static_cast<uint32_t>((id * id + id / 7) % 3);
    m.active = id % 13 != 0;
    // Every 23rd meta is one element longer than the query.
    m.embedding.resize(id % 23 == 0 ? query.size() + 1 : query.size());
    const float closeness = unit(random) * 3.0f;
    for (size_t k = 0; k < m.embedding.size(); ++k) {
      m.embedding[k] = (k < query.size() ? query[k] * closeness : 0.0f) + noise(random);
    }
    // The remainder mod 19 picks a poisoned value; for example, id 3 puts NaN at index 3 % size.
    switch (id % 19) {
      case 3:
        m.embedding[id % m.embedding.size()] = NAN_VALUE;
        break;
      case 5:
        m.embedding[0] = INF;
        break;
      case 7:
        m.embedding.back() = -INF;
        break;
      case 11:
        for (size_t k = 0; k < m.embedding.size(); k += 2) m.embedding[k] = DENORMAL;
        break;
      case 13:
        // 2e19 squared is 4e38, which is past the float maximum of about 3.4e38.
        m.embedding[1 % m.embedding.size()] = 2e19f;
        break;  // the norm overflows
      default:
        break;
    }
    m.certainty = unit(random);
    m.familiarity = unit(random);
    m.self_relevance = unit(random);
    m.retrieval_difficulty = unit(random) * 1.2f;
    m.arousal = static_cast<uint8_t>(id * 13);
    m.tier = id % 2 == 0 ? 1 : 3;
    m.counter_1 = id % 5 == 0 ? 1 : 0;
    m.boost = 0.5f + unit(random);
    // The day count is truncated, so ages run from 0 to 3999 whole days.
    m.occurred_at = now - static_cast<uint64_t>(unit(random) * 4000) * DAY;
    m.db_offset = id * 10;
    m.db_size = id;
    index.upsert(std::move(m));
  }
  return index;
}

}  // namespace larkspire::testing
