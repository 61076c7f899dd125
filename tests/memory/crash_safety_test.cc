// Crash safety for real: a child process runs a store's writer and is killed
// with SIGKILL while records stream in (or while one write is torn on
// purpose); the next start must hold every record that was positively
// acknowledged, readable by its location, and no torn or damaged record.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "memory/habits_writer.h"
#include "memory/memory_index.h"
#include "memory/writer_actor.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using testing::TempDir;

struct Location {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The helper process and the read end of its standard output.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(MEMORY_CRASH_HELPER));
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(MEMORY_CRASH_HELPER, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Helper() {
    kill_now();
    if (out_ >= 0) close(out_);
  }

  // The next line, waiting at most a minute; nothing at the end of output.
  std::optional<std::string> next_line() {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd wait{out_, POLLIN, 0};
      if (poll(&wait, 1, 60000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

struct StoreUnderTest {
  const char* name;  // the helper's first argument
  const char* db_file;
  const char* wal_file;
};

void PrintTo(const StoreUnderTest& store, std::ostream* out) {
  *out << store.name;
}

const StoreUnderTest MEMORY{"memory", "main.db", "wal.log"};
const StoreUnderTest HABITS{"habits", "habits.db", "habits_wal.log"};

// Reads one "ACK" line into `acked` when it is positive.
void note_ack(const std::string& line, std::map<uint64_t, Location>* acked) {
  std::istringstream in(line);
  std::string word;
  uint64_t id = 0;
  Location where;
  int ok = 0;
  in >> word >> id >> where.offset >> where.size >> ok;
  if (word == "ACK" && ok == 1) (*acked)[id] = where;
}

// Reads the helper's output until `acks_wanted` positive acknowledgements
// (or "TORN" when `until_torn`), kills it, then takes whatever it had
// already written.
void run_and_kill(Helper& helper, size_t acks_wanted, bool until_torn,
                  std::map<uint64_t, Location>* acked) {
  size_t seen = 0;
  while (std::optional<std::string> line = helper.next_line()) {
    ASSERT_EQ(line->rfind("FAILED", 0), std::string::npos) << *line;
    const size_t before = acked->size();
    note_ack(*line, acked);
    seen += acked->size() - before;
    if (until_torn ? *line == "TORN" : seen >= acks_wanted) break;
    ASSERT_NE(*line, "DONE") << "killed too late to test anything";
  }
  helper.kill_now();
  while (std::optional<std::string> line = helper.next_line()) note_ack(*line, acked);
}

// Starts the store in this process (the repair and replay of the next
// start), stops it, and adds its replay's acknowledgements to `acked`.
void restart(const StoreUnderTest& store, const std::filesystem::path& dir,
             std::map<uint64_t, Location>* acked) {
  const std::string db = (dir / store.db_file).string();
  const std::string wal = (dir / store.wal_file).string();
  std::vector<StoreAck> replayed;
  if (std::string(store.name) == "memory") {
    Result<MemoryWriter> writer = start_memory_writer(db, wal);
    ASSERT_TRUE(writer.is_ok()) << writer.error();
    writer->requests.reset();
    writer->thread.join();
    replayed = testing::drain(writer->acks);
  } else {
    Result<HabitsWriter> writer = start_habits_writer(db, wal);
    ASSERT_TRUE(writer.is_ok()) << writer.error();
    writer->requests.reset();
    writer->thread.join();
    replayed = testing::drain(writer->acks);
  }
  for (const StoreAck& ack : replayed) {
    if (ack.ok) (*acked)[ack.id] = {ack.db_offset, ack.db_size};
  }
}

// Every byte of the record file belongs to an intact record equal to what
// the helper sent for its id; no id twice; every acknowledged record is
// readable at its location. Returns the ids in the file.
std::set<uint64_t> check_store(const StoreUnderTest& store, const std::filesystem::path& dir,
                               const std::map<uint64_t, Location>& acked) {
  const std::string path = (dir / store.db_file).string();
  const std::string bytes = testing::file_bytes(path);
  const bool memory = std::string(store.name) == "memory";
  std::set<uint64_t> ids;
  size_t pos = 0;
  while (pos < bytes.size()) {
    uint64_t id = 0;
    size_t length = 0;
    if (memory) {
      std::optional<ParsedRecord> parsed = parse_record(bytes, pos);
      if (!parsed) break;
      id = parsed->record.id;
      length = parsed->length;
      EXPECT_EQ(parsed->record, testing::sample_record(id, 1, 384)) << id;
    } else {
      std::optional<ParsedHabit> parsed = parse_habit(bytes, pos);
      if (!parsed) break;
      id = parsed->habit.id;
      length = parsed->length;
      EXPECT_EQ(parsed->habit, testing::sample_habit(id)) << id;
    }
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " stored twice";
    pos += length;
  }
  EXPECT_EQ(pos, bytes.size()) << "bytes after the last intact record";

  Result<File> file = open_file(path, OpenMode::kRead);
  EXPECT_TRUE(file.is_ok());
  for (const auto& [id, where] : acked) {
    EXPECT_TRUE(ids.contains(id)) << "acknowledged id " << id << " lost";
    if (memory) {
      const std::optional<MemoryRecord> read =
          read_memory_record(*file, id, where.offset, where.size);
      EXPECT_TRUE(read.has_value()) << id;
    } else {
      const std::optional<Habit> read = read_habit(*file, id, where.offset, where.size);
      EXPECT_TRUE(read.has_value()) << id;
    }
  }
  EXPECT_EQ(testing::size_of_file(dir / store.wal_file), 0u) << "log not emptied";
  return ids;
}

// The length of the record the helper stores for `id`.
uint64_t stored_size(const StoreUnderTest& store, uint64_t id) {
  if (std::string(store.name) == "memory") {
    return serialize_record(testing::sample_record(id, 1, 384)).size();
  }
  return serialize_habit(testing::sample_habit(id)).size();
}

class CrashSafety : public ::testing::TestWithParam<StoreUnderTest> {};

TEST_P(CrashSafety, KilledWhileRecordsStreamInLosesNoAcknowledgedRecord) {
  const StoreUnderTest& store = GetParam();
  TempDir dir;
  std::map<uint64_t, Location> acked;
  // Each round starts where the last was killed (repairing and replaying
  // first) and is killed after a different number of acknowledgements.
  const size_t kill_after[] = {1, 9, 40, 3, 120, 17};
  for (size_t round = 0; round < std::size(kill_after); ++round) {
    Helper helper({store.name, dir.path().string(), std::to_string(round * 1000 + 1), "300"});
    run_and_kill(helper, kill_after[round], false, &acked);
    if (HasFatalFailure()) return;
  }
  restart(store, dir.path(), &acked);
  const std::set<uint64_t> ids = check_store(store, dir.path(), acked);
  EXPECT_GE(ids.size(), acked.size());
  EXPECT_GE(acked.size(), 190u);
}

TEST_P(CrashSafety, ARecordTornInTheRecordFileIsRestoredFromTheLog) {
  const StoreUnderTest& store = GetParam();
  TempDir dir;
  std::map<uint64_t, Location> acked;
  // Five records are stored whole; the sixth reaches the record file only
  // in its first 200 bytes when the process dies.
  Helper helper({store.name, dir.path().string(), "1", "50", "tear", "db", "5", "200"});
  run_and_kill(helper, 0, true, &acked);
  // The fifth acknowledgement may have died in the queue with the process;
  // the five records are in the file all the same.
  EXPECT_LE(acked.size(), 5u);
  EXPECT_FALSE(acked.contains(6));
  uint64_t whole = 0;
  for (uint64_t id = 1; id <= 5; ++id) whole += stored_size(store, id);
  ASSERT_EQ(testing::size_of_file(dir.path() / store.db_file), whole + 200) << "no torn write";

  restart(store, dir.path(), &acked);
  ASSERT_TRUE(acked.contains(6)) << "the torn record was not replayed";
  EXPECT_EQ(acked.at(6).offset, whole);
  const std::set<uint64_t> ids = check_store(store, dir.path(), acked);
  EXPECT_EQ(ids, (std::set<uint64_t>{1, 2, 3, 4, 5, 6}));
  if (std::string(store.name) == "memory") {
    EXPECT_EQ(load_memory_index((dir.path() / store.db_file).string()).size(), 6u);
  } else {
    EXPECT_EQ(load_habits_index(testing::file_bytes(dir.path() / store.db_file)).size(), 6u);
  }
}

TEST_P(CrashSafety, ARecordTornInTheLogWasNeverStored) {
  const StoreUnderTest& store = GetParam();
  TempDir dir;
  std::map<uint64_t, Location> acked;
  Helper helper({store.name, dir.path().string(), "1", "50", "tear", "wal", "3", "100"});
  run_and_kill(helper, 0, true, &acked);
  EXPECT_LE(acked.size(), 3u);
  restart(store, dir.path(), &acked);
  EXPECT_EQ(check_store(store, dir.path(), acked), (std::set<uint64_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Stores, CrashSafety, ::testing::Values(MEMORY, HABITS),
                         [](const ::testing::TestParamInfo<StoreUnderTest>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace larkspire
