/*
 * Adapts the shared store writer to habit records and feeds its acknowledgements back into the
 * HabitsIndex. The format callbacks wrap parse_habit and serialize_habit, and start_habits_writer
 * bundles them with the paths, error text and thread name for start_store_writer. The ACK
 * processor turns each acknowledgement into a location update.
 */
#include "memory/habits_writer.h"

#include "memory/habit_format.h"
#include "utils/process_state.h"
#include "utils/thread.h"

namespace larkspire {
namespace {

// The acknowledgement processor looks at SHUTDOWN at least this often.
constexpr std::chrono::milliseconds ACK_WAIT{2000};

// Only the id and total length reach the store code. Any record that parse_habit rejects, a failed
// CRC included, yields nothing.
std::optional<RecordSpan> parse_habit_span(std::string_view bytes, size_t pos) {
  std::optional<ParsedHabit> parsed = parse_habit(bytes, pos);
  if (!parsed) return std::nullopt;
  return RecordSpan{parsed->habit.id, parsed->length};
}

// The record is re-encoded from its parsed fields. Source ids beyond the 18 that parse_habit reads
// are lost, while source_count keeps its stored value. A habit that serialize_habit refuses also
// gives an empty string, as an unparsable one does.
std::string rewrite_habit(std::string_view bytes) {
  std::optional<ParsedHabit> parsed = parse_habit(bytes, 0);
  if (!parsed) return std::string();
  return serialize_habit(parsed->habit);
}

std::string db_open_error(const std::string& db_path, const std::string& cause) {
  return "HabitsWriter: cannot open " + db_path + ": " + cause;
}

uint64_t habit_id(const Habit& habit) {
  return habit.id;
}

}  // namespace

const StoreFormat& habits_store_format() {
  static const StoreFormat format{HABIT_MAGIC, HABIT_VERSION, HABIT_HEADER_SIZE, &parse_habit_span,
                                  &rewrite_habit};
  return format;
}

Result<HabitsWriter> start_habits_writer(const std::string& db_path, const std::string& wal_path) {
  StoreWriterSetup<Habit> setup;
  setup.format = habits_store_format();
  setup.db_path = db_path;
  setup.wal_path = wal_path;
  setup.db_open_error = &db_open_error;
  setup.serialize = &serialize_habit;
  setup.id_of = &habit_id;
  setup.thread_name = "habits-writer";
  setup.spawn_failure = "Failed to spawn habits writer thread";
  return start_store_writer(std::move(setup));
}

HabitsWriterHandle& habits_writer_handle() {
  // Never destroyed: the writer thread it holds outlives static destruction.
  static auto* handle = new HabitsWriterHandle("Habits writer handle already set");
  return *handle;
}

AckSlot<HabitAck>& habits_ack_slot() {
  static auto* slot = new AckSlot<HabitAck>("Habits ACK channel already registered");
  return *slot;
}

void run_habits_ack_processor(const std::atomic<bool>& stop, std::chrono::milliseconds wait) {
  // with_habits_index takes the index mutex once per acknowledgement. While the index slot is
  // still empty, it returns false and the location is dropped.
  run_ack_processor(habits_ack_slot(), stop, wait, [](const HabitAck& ack) {
    with_habits_index(
        [&](HabitsIndex& index) { set_habit_location(index, ack.id, ack.db_offset, ack.db_size); });
  });
}

void start_habits_ack_processor() {
  const Status started =
      spawn_detached("habits-ack-processor", [] { run_habits_ack_processor(SHUTDOWN, ACK_WAIT); });
  if (!started) exit_with_message("Failed to spawn habits ACK processor");
}

}  // namespace larkspire
