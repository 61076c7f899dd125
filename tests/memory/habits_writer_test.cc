// The habits writer: the store writer on "HAB1" records.
#include "memory/habits_writer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "store_test_util.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using testing::file_bytes;
using testing::next_ack;
using testing::sample_habit;
using testing::size_of_file;
using testing::write_bytes;

std::string habit_bytes(uint64_t id) {
  return serialize_habit(sample_habit(id));
}

class HabitsWriterTest : public ::testing::Test {
 protected:
  std::string db() const { return (dir_.path() / "habits.db").string(); }
  std::string wal() const { return (dir_.path() / "habits_wal.log").string(); }

  HabitsWriter start() {
    Result<HabitsWriter> writer = start_habits_writer(db(), wal());
    EXPECT_TRUE(writer.is_ok()) << writer.error();
    return std::move(*writer);
  }
  static void stop(HabitsWriter& writer) {
    writer.requests.reset();
    writer.thread.join();
  }

  testing::TempDir dir_;
};

TEST_F(HabitsWriterTest, StoresAHabitOnceAndIndexesItsFile) {
  HabitsWriter writer = start();
  writer.requests.send(sample_habit(1));
  const StoreAck stored = next_ack(writer.acks);
  EXPECT_TRUE(stored.ok);
  EXPECT_EQ(stored.db_offset, 0u);
  EXPECT_EQ(stored.db_size, habit_bytes(1).size());
  writer.requests.send(sample_habit(1));
  EXPECT_FALSE(next_ack(writer.acks).ok);
  stop(writer);
  EXPECT_EQ(file_bytes(db()), habit_bytes(1));
  EXPECT_EQ(size_of_file(dir_.path() / "habits.idx"), 16u);
  EXPECT_EQ(size_of_file(wal()), 0u);
}

TEST_F(HabitsWriterTest, AHabitAlreadyInHabitsDbIsRefused) {
  write_bytes(db(), habit_bytes(4));
  HabitsWriter writer = start();
  writer.requests.send(sample_habit(4));
  EXPECT_FALSE(next_ack(writer.acks).ok);
  stop(writer);
  EXPECT_EQ(file_bytes(db()), habit_bytes(4));
}

TEST_F(HabitsWriterTest, AHabitThatCannotBeWrittenIsRefused) {
  HabitsWriter writer = start();
  Habit habit = sample_habit(5);
  habit.embedding.resize(100);
  writer.requests.send(habit);
  EXPECT_FALSE(next_ack(writer.acks).ok);
  stop(writer);
  EXPECT_EQ(size_of_file(db()), 0u);
  EXPECT_EQ(size_of_file(wal()), 0u);
}

TEST_F(HabitsWriterTest, ALoggedHabitMissingFromHabitsDbIsReplayed) {
  write_bytes(wal(), habit_bytes(2));
  HabitsWriter writer = start();
  const std::vector<StoreAck> replayed = testing::drain(writer.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, 2u);
  EXPECT_TRUE(replayed[0].ok);
  EXPECT_EQ(file_bytes(db()), habit_bytes(2));
  EXPECT_EQ(size_of_file(wal()), 0u);
  stop(writer);
}

TEST_F(HabitsWriterTest, ATornFinalHabitIsCutAndRestoredFromTheLog) {
  write_bytes(db(), habit_bytes(1) + habit_bytes(2).substr(0, 300));
  write_bytes(wal(), habit_bytes(2));
  HabitsWriter writer = start();
  ASSERT_EQ(testing::drain(writer.acks).size(), 1u);
  stop(writer);
  EXPECT_EQ(file_bytes(db()), habit_bytes(1) + habit_bytes(2));
  EXPECT_EQ(load_habits_index(file_bytes(db())).size(), 2u);
}

TEST_F(HabitsWriterTest, RunsOnAThreadNamedHabitsWriter) {
  HabitsWriter writer = start();
  bool found = false;
  DIR* tasks = opendir("/proc/self/task");
  ASSERT_NE(tasks, nullptr);
  while (dirent* task = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "habits-writer") found = true;
  }
  closedir(tasks);
  EXPECT_TRUE(found);
  stop(writer);
}

TEST_F(HabitsWriterTest, AHabitsDbThatCannotBeOpenedEndsTheWriterWithItsMessage) {
  std::filesystem::create_directory(db());
  Result<HabitsWriter> writer = start_habits_writer(db(), wal());
  ASSERT_FALSE(writer.is_ok());
  EXPECT_EQ(writer.error(), "HabitsWriter: cannot open " + db() + ": Is a directory");
}

}  // namespace
}  // namespace larkspire
