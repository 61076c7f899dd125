/*
 * Plugs the memory record format into the shared store writer and runs the thread that records
 * where each stored record lies in the MemoryIndex. Both format callbacks wrap parse_record. One
 * reports a record's id and length at an offset. The other serialises again the record at offset
 * zero, or returns an empty string when it does not parse. The process-wide handle and ack slot
 * are allocated once on the heap and never freed. read_memory_record reads back a published
 * location and accepts it only if the record parses and carries the expected id.
 */
#include "memory/writer_actor.h"

#include "memory/memory_index.h"
#include "memory/record_format.h"
#include "utils/process_state.h"
#include "utils/thread.h"

namespace larkspire {
namespace {

// The acknowledgement processor looks at SHUTDOWN at least this often.
constexpr std::chrono::milliseconds ACK_WAIT{2000};

std::optional<RecordSpan> parse_memory_span(std::string_view bytes, size_t pos) {
  std::optional<ParsedRecord> parsed = parse_record(bytes, pos);
  if (!parsed) return std::nullopt;
  return RecordSpan{parsed->record.id, parsed->length};
}

std::string rewrite_memory_record(std::string_view bytes) {
  std::optional<ParsedRecord> parsed = parse_record(bytes, 0);
  if (!parsed) return std::string();
  return serialize_record(parsed->record);
}

std::string db_open_error(const std::string& /*db_path*/, const std::string& cause) {
  return "Не удалось открыть DB файл: " + cause;
}

uint64_t record_id(const MemoryRecord& record) {
  return record.id;
}

}  // namespace

const StoreFormat& memory_store_format() {
  static const StoreFormat format{RECORD_MAGIC, RECORD_VERSION, RECORD_HEADER_SIZE,
                                  &parse_memory_span, &rewrite_memory_record};
  return format;
}

Result<MemoryWriter> start_memory_writer(const std::string& db_path, const std::string& wal_path) {
  StoreWriterSetup<MemoryRecord> setup;
  setup.format = memory_store_format();
  setup.db_path = db_path;
  setup.wal_path = wal_path;
  setup.db_open_error = &db_open_error;
  setup.serialize = &serialize_record;
  setup.id_of = &record_id;
  setup.spawn_failure = "failed to spawn thread";
  return start_store_writer(std::move(setup));
}

MemoryWriterHandle& memory_writer_handle() {
  // Never destroyed: the writer thread it holds outlives static destruction.
  static auto* handle = new MemoryWriterHandle("Writer handle already set");
  return *handle;
}

AckSlot<MemoryAck>& memory_ack_slot() {
  // Allocated on the heap and never deleted, like the writer handle above.
  static auto* slot = new AckSlot<MemoryAck>("ACK channel already registered");
  return *slot;
}

void run_memory_ack_processor(const std::atomic<bool>& stop, std::chrono::milliseconds wait) {
  run_ack_processor(memory_ack_slot(), stop, wait, [](const MemoryAck& ack) {
    with_memory_index([&](MemoryIndex& index) {
      // The offset and size of each acknowledgement are written while with_memory_index holds the
      // index mutex.
      set_record_location(index, ack.id, ack.db_offset, ack.db_size);
    });
  });
}

void start_memory_ack_processor() {
  const Status started =
      spawn_detached("ack-processor", [] { run_memory_ack_processor(SHUTDOWN, ACK_WAIT); });
  // A spawn failure ends the process instead of returning a status to the caller.
  if (!started) exit_with_message("Failed to spawn ACK processor");
}

std::optional<MemoryRecord> read_memory_record(const File& db, uint64_t id, uint64_t db_offset,
                                               uint64_t db_size) {
  Result<std::string> bytes = read_record_bytes(db, db_offset, db_size);
  if (!bytes) return std::nullopt;
  std::optional<ParsedRecord> parsed = parse_record(*bytes, 0);
  // A location whose bytes parse with a different id is rejected, as is a failed read or bytes
  // that do not parse.
  if (!parsed || parsed->record.id != id) return std::nullopt;
  return std::move(parsed->record);
}

}  // namespace larkspire
