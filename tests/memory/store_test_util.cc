#include "store_test_util.h"

#include <chrono>
#include <fstream>

#include "support/temp_dir.h"

namespace larkspire::testing {

MemoryRecord sample_record(uint64_t id, uint32_t agent_id, size_t dimension) {
  MemoryRecord r;
  r.id = id;
  r.agent_id = agent_id;
  r.kind = id % 2 == 0 ? RecordKind::Episode : RecordKind::ThreadSummary;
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
  r.text = "memory " + std::to_string(id) + " — прожитое событие";
  for (size_t k = 0; k < dimension; ++k) {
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
  if (acks.recv_for(std::chrono::seconds(30), &ack) != RecvStatus::kItem) return StoreAck{};
  return ack;
}

}  // namespace larkspire::testing
