// What only the habits writer does; what it shares with the memory writer is
// tested for both stores in store_writer_test.cc.
#include "memory/habits_writer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "store_test_util.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using testing::next_ack;
using testing::sample_habit;
using testing::size_of_file;

// Each test gets its own temporary directory, and db() and wal() name the habits store and its log
// inside it, so no test sees another's files.
class HabitsWriterTest : public ::testing::Test {
 protected:
  std::string db() const { return (dir_.path() / "habits.db").string(); }
  std::string wal() const { return (dir_.path() / "habits_wal.log").string(); }

  // A failed start is recorded as a non-fatal expectation failure that carries the writer's error
  // message.
  HabitsWriter start() {
    Result<HabitsWriter> writer = start_habits_writer(db(), wal());
    EXPECT_TRUE(writer.is_ok()) << writer.error();
    return std::move(*writer);
  }
  // The request sender is reset before the writer thread is joined. The tests read the files only
  // after this returns, so whatever the thread wrote is finished by then.
  static void stop(HabitsWriter& writer) {
    writer.requests.reset();
    writer.thread.join();
  }

  testing::TempDir dir_;
};

TEST_F(HabitsWriterTest, AHabitThatCannotBeWrittenIsRefused) {
  HabitsWriter writer = start();
  Habit habit = sample_habit(5);
  // Resizing the embedding to 100 values makes the habit one the writer refuses. It acknowledges
  // with ok false and writes nothing to either file, so both stay at 0 bytes.
  habit.embedding.resize(100);
  writer.requests.send(habit);
  EXPECT_FALSE(next_ack(writer.acks).ok);
  stop(writer);
  EXPECT_EQ(size_of_file(db()), 0u);
  EXPECT_EQ(size_of_file(wal()), 0u);
}

TEST_F(HabitsWriterTest, RunsOnAThreadNamedHabitsWriter) {
  HabitsWriter writer = start();
  bool found = false;
  // Each thread of the process has a directory under /proc/self/task, and its comm file holds the
  // thread's name.
  DIR* tasks = opendir("/proc/self/task");
  ASSERT_NE(tasks, nullptr);
  // readdir also returns "." and "..". Their comm paths do not open, so name stays empty and never
  // matches.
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

}  // namespace
}  // namespace larkspire
