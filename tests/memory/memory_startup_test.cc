// The memory chain of start-up, the acknowledgement threads and the stop
// sequence, on the process-wide slots. Each case needs a process of its
// own: the slots can be filled only once.
#include "memory/memory_startup.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "memory/habits_writer.h"
#include "memory/memory_index.h"
#include "memory/writer_actor.h"
#include "store_test_util.h"
#include "support/temp_dir.h"
#include "utils/file_io.h"
#include "utils/process_state.h"

namespace larkspire {
namespace {

using std::chrono::milliseconds;
using testing::sample_habit;
using testing::sample_record;
using testing::TempDir;
using testing::write_bytes;

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* task = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(tasks);
  return names;
}

// Polls `done` for up to a generous bound.
template <typename Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(MemoryChain, StartsBothStoresAndPublishesWhatTheyStore) {
  TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  std::filesystem::create_directory(data);
  write_bytes(data / "main.db",
              serialize_record(sample_record(1)) + serialize_record(sample_record(2)));
  write_bytes(data / "wal.log", serialize_record(sample_record(3)));
  write_bytes(data / "habits.db", serialize_habit(sample_habit(1)));
  write_bytes(data / "habits_wal.log", serialize_habit(sample_habit(2)));

  ASSERT_TRUE(start_memory_chain(data.string()).is_ok());
  // The indexes were loaded before the writers replayed their logs.
  with_memory_index([](MemoryIndex& index) { EXPECT_EQ(index.size(), 2u); });
  with_habits_index([](HabitsIndex& index) { EXPECT_EQ(index.size(), 1u); });
  EXPECT_EQ(testing::size_of_file(data / "main.db"), serialize_record(sample_record(1)).size() +
                                                         serialize_record(sample_record(2)).size() +
                                                         serialize_record(sample_record(3)).size());
  EXPECT_EQ(testing::size_of_file(data / "wal.log"), 0u);
  EXPECT_TRUE(memory_writer_handle().is_set());
  EXPECT_TRUE(memory_ack_slot().is_set());
  EXPECT_TRUE(habits_writer_handle().is_set());
  EXPECT_TRUE(habits_ack_slot().is_set());

  // Filled slots are not filled again.
  const Status again = start_memory_chain(data.string());
  ASSERT_FALSE(again.is_ok());
  EXPECT_EQ(again.message(), "Memory index already initialized");

  start_memory_ack_processor();
  start_habits_ack_processor();
  EXPECT_TRUE(thread_names().contains("habits-writer"));
  // The acknowledgement threads name themselves once running.
  EXPECT_TRUE(eventually([] {
    const std::set<std::string> names = thread_names();
    return names.contains("ack-processor") && names.contains("habits-ack-proc");
  }));

  // The episode producer's path: index and send under the handle's mutex;
  // the acknowledgement then publishes the location.
  const MemoryRecord record = sample_record(4);
  ASSERT_TRUE(memory_writer_handle().submit(record, [&] {
    with_memory_index([&](MemoryIndex& index) { index_record(index, record); });
  }));
  MemoryMeta located;
  ASSERT_TRUE(eventually([&] {
    with_memory_index([&](MemoryIndex& index) { located = *index.find(4); });
    return located.db_size != 0;
  }));
  Result<File> db = open_file((data / "main.db").string(), OpenMode::kRead);
  ASSERT_TRUE(db.is_ok());
  EXPECT_EQ(read_memory_record(*db, 4, located.db_offset, located.db_size), record);
  // The replayed record's acknowledgement found no entry and added none.
  with_memory_index([](MemoryIndex& index) { EXPECT_EQ(index.find(3), nullptr); });

  // Habit learning's path: insert, release the index, then send.
  const Habit habit = sample_habit(5);
  with_habits_index([&](HabitsIndex& index) { insert_habit_meta(index, habit); });
  ASSERT_TRUE(habits_writer_handle().submit(habit));
  HabitMeta habit_meta;
  ASSERT_TRUE(eventually([&] {
    with_habits_index([&](HabitsIndex& index) { habit_meta = *get_habit_meta(index, 5); });
    return habit_meta.habit_db_size != 0;
  }));
  Result<File> habits_db = open_file((data / "habits.db").string(), OpenMode::kRead);
  ASSERT_TRUE(habits_db.is_ok());
  EXPECT_EQ(read_habit(*habits_db, 5, habit_meta.habit_db_offset, habit_meta.habit_db_size), habit);

  // Stop: the acknowledgement threads end once they see SHUTDOWN; the
  // writers store what they hold and empty their logs.
  SHUTDOWN.store(true);
  stop_memory_stores(std::chrono::seconds(30));
  EXPECT_EQ(testing::size_of_file(data / "wal.log"), 0u);
  EXPECT_EQ(testing::size_of_file(data / "habits_wal.log"), 0u);
  EXPECT_FALSE(memory_writer_handle().submit(sample_record(6)));
  EXPECT_FALSE(habits_writer_handle().submit(sample_habit(6)));
  EXPECT_TRUE(eventually([] {
    const std::set<std::string> left = thread_names();
    return !left.contains("ack-processor") && !left.contains("habits-ack-proc");
  }));
}

// Runs the chain in a fresh process and reports its message on standard
// error; exit status 3 when it failed.
void run_chain_in_child(const std::string& data_dir) {
  const Status status = start_memory_chain(data_dir);
  std::fprintf(stderr, "%s\n", status.is_ok() ? "ok" : status.message().c_str());
  std::fprintf(stderr, "habits index %s\n", habits_index_slot().filled() ? "filled" : "empty");
  std::_Exit(status.is_ok() ? 0 : 3);
}

TEST(MemoryChain, StopsAtTheFirstFailureWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "main.db");
  // The memory writer cannot open main.db: the habits steps never run.
  EXPECT_EXIT(run_chain_in_child(dir.path().string()), ::testing::ExitedWithCode(3),
              "Не удалось открыть DB файл: Is a directory\nhabits index empty");
}

TEST(MemoryChain, AHabitsWriterFailureIsTheChainsFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "habits_wal.log");
  EXPECT_EXIT(run_chain_in_child(dir.path().string()), ::testing::ExitedWithCode(3),
              "WAL: cannot open .*/habits_wal.log: Is a directory\nhabits index filled");
}

// The locks that keep a second process off the stores. The other process is
// a child forked by a death test: it opens the files anew, as any other
// process would, and says by its exit code what it found.
TEST(StoreLocks, HoldBothStoresAgainstAnotherProcess) {
  TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  std::filesystem::create_directory(data);
  ASSERT_EQ(lock_stores(data.string()), StoreLock::kHeld);
  EXPECT_EQ(testing::size_of_file(data / "main.db"), 0u);
  EXPECT_TRUE(std::filesystem::exists(data / "habits.db"));
  EXPECT_EXIT(std::_Exit(lock_stores(data.string()) == StoreLock::kInUse ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(stores_in_use_message("./data"), "another larkspire process is using ./data");
}

TEST(StoreLocks, TheHabitsStoreAloneInUseIsEnough) {
  TempDir dir;
  Result<std::optional<File>> habits = try_lock_file((dir.path() / "habits.db").string());
  ASSERT_TRUE(habits.is_ok() && habits->has_value());
  EXPECT_EXIT(std::_Exit(lock_stores(dir.path().string()) == StoreLock::kInUse ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(StoreLocks, ARecordFileThatCannotBeOpenedFailsTheLock) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "habits.db");
  EXPECT_EQ(lock_stores(dir.path().string()), StoreLock::kFailed);
}

}  // namespace
}  // namespace larkspire
