// The habits store's writer: the store writer of memory/store_writer.h run
// on "HAB1" records with habits.db, habits_wal.log and habits.idx on the
// thread "habits-writer", and the "habits-ack-processor" thread that
// publishes every stored habit's location in the HabitsIndex.
//
// Learning submits a new habit after inserting its meta and releasing the
// HabitsIndex mutex: habits_writer_handle().submit(habit); a false result
// means that no writer accepts requests. Reinforcements are never sent.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "memory/habits_core.h"
#include "memory/record_file.h"
#include "memory/store_slots.h"
#include "memory/store_writer.h"
#include "utils/result.h"

namespace larkspire {

inline constexpr const char* HABITS_DB_FILE = "habits.db";
inline constexpr const char* HABITS_WAL_FILE = "habits_wal.log";

using HabitAck = StoreAck;
using HabitsWriterHandle = WriterHandle<Habit>;
using HabitsWriter = StoreWriterThread<Habit>;

// The "HAB1" format as the shared store code sees it.
const StoreFormat& habits_store_format();

// Starts "habits-writer" on `db_path` and `wal_path` and waits until it has
// repaired and replayed the store. Fails when a file cannot be opened, with
// "HabitsWriter: cannot open <path>: ", "WAL: cannot open <path>: " or
// "Не удалось открыть файл индекса ID: " and the system error. Ends the
// process with "Failed to spawn habits writer thread" when no thread can be
// created.
Result<HabitsWriter> start_habits_writer(const std::string& db_path, const std::string& wal_path);

// The process-wide slots; "Habits writer handle already set" and "Habits ACK
// channel already registered" when filled twice.
HabitsWriterHandle& habits_writer_handle();
AckSlot<HabitAck>& habits_ack_slot();

// The body of "habits-ack-processor": set_habit_location for every positive
// acknowledgement, under the HabitsIndex mutex, until `stop` is set (checked
// at least every `wait`) or the writer has ended.
void run_habits_ack_processor(const std::atomic<bool>& stop, std::chrono::milliseconds wait);
// Starts "habits-ack-processor" on a detached thread (the system keeps the
// name's first 15 bytes), ending when SHUTDOWN is set. Ends the process with
// "Failed to spawn habits ACK processor" when no thread can be created.
void start_habits_ack_processor();

}  // namespace larkspire
