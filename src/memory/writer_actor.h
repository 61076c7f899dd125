// The memory store's writer: the store writer of memory/store_writer.h run
// on "MEM3" records with main.db, wal.log and main.idx, and the
// "ack-processor" thread that publishes every stored record's location in the
// MemoryIndex.
//
// Producers submit through memory_writer_handle(): the episode producer
// indexes and sends under the handle's mutex,
//   memory_writer_handle().submit(record, [&] {
//     with_memory_index([&](MemoryIndex& index) { index_record(index, record); });
//   });
// and a false result means that no writer accepts requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "memory/core_v3.h"
#include "memory/record_file.h"
#include "memory/store_slots.h"
#include "memory/store_writer.h"
#include "utils/file_io.h"
#include "utils/result.h"

namespace larkspire {

inline constexpr const char* MEMORY_DB_FILE = "main.db";
inline constexpr const char* MEMORY_WAL_FILE = "wal.log";

using MemoryAck = StoreAck;
using MemoryWriterHandle = WriterHandle<MemoryRecord>;
using MemoryWriter = StoreWriterThread<MemoryRecord>;

// The "MEM3" format as the shared store code sees it.
const StoreFormat& memory_store_format();

// Starts the unnamed memory writer thread on `db_path` and `wal_path` and
// waits until it has repaired and replayed the store (replayed records are
// acknowledged on the returned queue). Fails when a file cannot be opened,
// with "Не удалось открыть DB файл: ", "WAL: cannot open <path>: " or
// "Не удалось открыть файл индекса ID: " and the system error. Ends the
// process with "failed to spawn thread" when no thread can be created.
Result<MemoryWriter> start_memory_writer(const std::string& db_path, const std::string& wal_path);

// The process-wide slots; "Writer handle already set" and "ACK channel
// already registered" when filled twice.
MemoryWriterHandle& memory_writer_handle();
AckSlot<MemoryAck>& memory_ack_slot();

// The body of "ack-processor": set_record_location for every positive
// acknowledgement, under the MemoryIndex mutex, until `stop` is set (checked
// at least every `wait`) or the writer has ended.
void run_memory_ack_processor(const std::atomic<bool>& stop, std::chrono::milliseconds wait);
// Starts "ack-processor" on a detached thread, ending when SHUTDOWN is set.
// Ends the process with "Failed to spawn ACK processor" when no thread can be
// created.
void start_memory_ack_processor();

// The record stored at a published location, when it parses and carries the
// expected id; nothing for an unacknowledged location (size 0).
std::optional<MemoryRecord> read_memory_record(const File& db, uint64_t id, uint64_t db_offset,
                                               uint64_t db_size);

}  // namespace larkspire
