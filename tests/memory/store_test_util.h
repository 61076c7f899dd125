// Records, habits and file helpers shared by the store tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/process_state.h"
#include "memory/core_v3.h"
#include "memory/habits_core.h"
#include "memory/store_writer.h"
#include "utils/channel.h"

namespace larkspire::testing {

// A record with every field set to a value derived from `id`, an embedding of
// `dimension` values and text that names the id.
MemoryRecord sample_record(uint64_t id, uint32_t agent_id = 1, size_t dimension = 8);

// A habit with every field set to a value derived from `id` and a 384-value
// embedding.
Habit sample_habit(uint64_t id, uint32_t agent_id = 1);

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
