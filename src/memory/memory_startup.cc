/*
 * Builds each store file's path in the data directory and takes both stores through the same
 * steps: lock, load the index into its slot, start the writer, then take its acknowledgement queue
 * out of the writer before the handle takes the writer. Stopping closes both writers before
 * waiting on either, so they drain at the same time against one shared deadline.
 */
#include "memory/memory_startup.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "memory/habits_core.h"
#include "memory/habits_writer.h"
#include "memory/memory_index.h"
#include "memory/writer_actor.h"
#include "utils/file_io.h"

namespace larkspire {
namespace {

std::string in_directory(const std::string& dir, const char* file) {
  return (std::filesystem::path(dir) / file).string();
}

}  // namespace

StoreLock lock_stores(const std::string& data_dir) {
  // Released by the system when the process ends, however it ends.
  static auto* held = new std::vector<File>();
  // If locking habits.db fails after main.db was locked, the early return leaves main.db's File in
  // `held`, so that lock still lasts until the process ends.
  for (const char* file : {MEMORY_DB_FILE, HABITS_DB_FILE}) {
    Result<std::optional<File>> lock = try_lock_file(in_directory(data_dir, file));
    if (!lock) return StoreLock::kFailed;
    if (!lock->has_value()) return StoreLock::kInUse;
    held->push_back(std::move(**lock));
  }
  return StoreLock::kHeld;
}

std::string stores_in_use_message(const std::string& data_dir) {
  return "another larkspire process is using " + data_dir;
}

Status start_memory_chain(const std::string& data_dir) {
  const std::string memory_db = in_directory(data_dir, MEMORY_DB_FILE);
  // An index slot that is already filled stops the chain before any writer opens main.db.
  if (Status installed = install_memory_index(load_memory_index(memory_db)); !installed) {
    return installed;
  }

  Result<MemoryWriter> memory_writer =
      start_memory_writer(memory_db, in_directory(data_dir, MEMORY_WAL_FILE));
  if (!memory_writer) return memory_writer.status();
  // Moved out before the writer goes into its handle; after that, only the handle reaches the
  // writer.
  Receiver<MemoryAck> memory_acks = std::move(memory_writer->acks);
  if (Status set = memory_writer_handle().set(std::move(*memory_writer)); !set) return set;
  if (Status registered = memory_ack_slot().set(std::move(memory_acks)); !registered) {
    return registered;
  }

  const std::string habits_db = in_directory(data_dir, HABITS_DB_FILE);
  if (Status installed = install_habits_index(load_habits_index_file(habits_db)); !installed) {
    return installed;
  }

  Result<HabitsWriter> habits_writer =
      start_habits_writer(habits_db, in_directory(data_dir, HABITS_WAL_FILE));
  if (!habits_writer) return habits_writer.status();
  Receiver<HabitAck> habit_acks = std::move(habits_writer->acks);
  if (Status set = habits_writer_handle().set(std::move(*habits_writer)); !set) return set;
  return habits_ack_slot().set(std::move(habit_acks));
}

void stop_memory_stores(std::chrono::milliseconds bound) {
  memory_writer_handle().close();
  habits_writer_handle().close();
  // Both waits share one deadline. If the memory writer uses 700 ms of a 1000 ms bound, the habits
  // writer gets at most 300 ms, and 0 once the deadline has passed.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto remaining = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  (void)memory_writer_handle().wait_until_ended(remaining());
  (void)habits_writer_handle().wait_until_ended(remaining());
}

}  // namespace larkspire
