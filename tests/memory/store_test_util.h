// Records, habits and file helpers shared by the store tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "utils/process_state.h"
#include "memory/core_v3.h"
#include "memory/habits_core.h"
#include "memory/memory_index.h"
#include "memory/store_writer.h"
#include "utils/channel.h"

namespace larkspire::testing {

// A record with every field set to a value derived from `id`, an embedding of
// `dimension` values and text that names the id.
MemoryRecord sample_record(uint64_t id, uint32_t agent_id = 1, size_t dimension = 8);

// A habit with every field set to a value derived from `id` and a 384-value
// embedding.
Habit sample_habit(uint64_t id, uint32_t agent_id = 1);

// Metas of three agents interleaved irregularly, with inactive and
// differently sized ones among them, so that every count of a group's
// lanes and every tail occurs; a few carry NaN, infinities or denormals,
// which must not disturb their neighbours in the same call. Times lie up to
// 4000 days before `now`.
MemoryIndex mixed_index(const std::vector<float>& query, size_t count, std::mt19937& random,
                        uint64_t now);

// Errors counted by report_startup_error so far in this process.
inline uint64_t startup_errors() {
  return STARTUP_ERRORS.load();
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string file_bytes(const std::filesystem::path& path);
uint64_t size_of_file(const std::filesystem::path& path);

// Every acknowledgement already queued, in order, without waiting.
std::vector<StoreAck> drain(const Receiver<StoreAck>& acks);
// The next acknowledgement, waiting up to a generous bound; a failed
// acknowledgement with id 0 when none arrives.
StoreAck next_ack(const Receiver<StoreAck>& acks);

}  // namespace larkspire::testing
