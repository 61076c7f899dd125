// The store writer on real files, once for each store that runs it: the
// memory store ("MEM3" records in main.db, wal.log, main.idx) and the habits
// store ("HAB1" records in habits.db, habits_wal.log, habits.idx). Start-up
// repair and replay, the request path, and every failure row.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "memory/habit_format.h"
#include "memory/habits_writer.h"
#include "memory/memory_index.h"
#include "memory/record_format.h"
#include "memory/record_prefix.h"
#include "memory/writer_actor.h"
#include "store_test_util.h"
#include "support/temp_dir.h"
#include "utils/coding.h"
#include "utils/crc32.h"

namespace larkspire {
namespace {

using testing::file_bytes;
using testing::next_ack;
using testing::size_of_file;
using testing::write_bytes;

struct MemoryStore {
  using Record = MemoryRecord;
  static constexpr const char* NAME = "Memory";
  static constexpr const char* DB = "main.db";
  static constexpr const char* WAL = "wal.log";
  static constexpr const char* IDX = "main.idx";
  // A byte of the record's text: only the CRC notices a change there.
  static constexpr size_t BODY_BYTE = record_layout::TEXT;

  static Record sample(uint64_t id) { return testing::sample_record(id); }
  static std::string serialize(const Record& record) { return serialize_record(record); }
  static Result<StoreWriterThread<Record>> start(const std::string& db, const std::string& wal) {
    return start_memory_writer(db, wal);
  }
  static size_t loaded(const std::string& db) { return load_memory_index(db).size(); }
  static std::string db_open_error(const std::string& /*db*/, const std::string& cause) {
    return "Не удалось открыть DB файл: " + cause;
  }
};

struct HabitsStore {
  using Record = Habit;
  static constexpr const char* NAME = "Habits";
  static constexpr const char* DB = "habits.db";
  static constexpr const char* WAL = "habits_wal.log";
  static constexpr const char* IDX = "habits.idx";
  // A byte of the habit's name, past its length prefix.
  static constexpr size_t BODY_BYTE = habit_layout::NAME + habit_layout::NAME_LENGTH_SIZE;

  static Record sample(uint64_t id) { return testing::sample_habit(id); }
  static std::string serialize(const Record& habit) { return serialize_habit(habit); }
  static Result<StoreWriterThread<Record>> start(const std::string& db, const std::string& wal) {
    return start_habits_writer(db, wal);
  }
  static size_t loaded(const std::string& db) { return load_habits_index(file_bytes(db)).size(); }
  static std::string db_open_error(const std::string& db, const std::string& cause) {
    return "HabitsWriter: cannot open " + db + ": " + cause;
  }
};

template <typename Store>
class StoreWriterTest : public ::testing::Test {
 protected:
  using Writer = StoreWriterThread<typename Store::Record>;

  void TearDown() override {
    testing::clear_faults();
    if (capturing_) (void)captured_stderr();
  }

  // Standard error from now until captured_stderr(), from every thread.
  void capture_stderr() {
    ::testing::internal::CaptureStderr();
    capturing_ = true;
  }
  std::string captured_stderr() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStderr();
  }

  std::string db() const { return (dir_.path() / Store::DB).string(); }
  std::string wal() const { return (dir_.path() / Store::WAL).string(); }
  std::string idx() const { return (dir_.path() / Store::IDX).string(); }
  // Fault suffixes: the file names with their slash, so that "wal.log" does
  // not also match "habits_wal.log".
  static std::string db_file() { return std::string("/") + Store::DB; }
  static std::string wal_file() { return std::string("/") + Store::WAL; }

  static std::string bytes(uint64_t id) { return Store::serialize(Store::sample(id)); }

  Writer start() {
    Result<Writer> writer = Store::start(db(), wal());
    EXPECT_TRUE(writer.is_ok()) << writer.error();
    return std::move(*writer);
  }

  // Closes the request queue, waits for the writer to end and returns the
  // acknowledgements it had not yet been asked for.
  static std::vector<StoreAck> stop(Writer& writer) {
    writer.requests.reset();
    writer.thread.join();
    return testing::drain(writer.acks);
  }

  static StoreAck store(Writer& writer, uint64_t id) {
    writer.requests.send(Store::sample(id));
    return next_ack(writer.acks);
  }

  // The line a writer that stops accepting records writes, once.
  std::string refusal_line(const std::string& file, const std::string& what_failed) const {
    return "Store " + db() + " refuses every record until the next start: " + file + ": " +
           what_failed + "\n";
  }

  testing::TempDir dir_;
  bool capturing_ = false;
};

struct StoreNames {
  template <typename Store>
  static std::string GetName(int) {
    return Store::NAME;
  }
};

using Stores = ::testing::Types<MemoryStore, HabitsStore>;
TYPED_TEST_SUITE(StoreWriterTest, Stores, StoreNames);

TYPED_TEST(StoreWriterTest, StoresLogFirstThenRecordFileThenIndex) {
  auto writer = this->start();
  const StoreAck first = this->store(writer, 1);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.db_offset, 0u);
  EXPECT_EQ(first.db_size, this->bytes(1).size());
  // While the writer runs, the log holds every stored record.
  EXPECT_EQ(file_bytes(this->wal()), this->bytes(1));
  EXPECT_EQ(size_of_file(this->idx()), 16u);
  const StoreAck second = this->store(writer, 2);
  EXPECT_EQ(second.db_offset, this->bytes(1).size());
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(2));
  EXPECT_EQ(size_of_file(this->idx()), 32u);
  EXPECT_TRUE(this->stop(writer).empty());
  // An orderly stop empties the log.
  EXPECT_EQ(size_of_file(this->wal()), 0u);
}

TYPED_TEST(StoreWriterTest, SameRecordTwiceIsStoredOnce) {
  auto writer = this->start();
  EXPECT_TRUE(this->store(writer, 7).ok);
  const StoreAck again = this->store(writer, 7);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.id, 7u);
  EXPECT_EQ(again.db_offset, 0u);
  EXPECT_EQ(again.db_size, 0u);
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(7));
}

TYPED_TEST(StoreWriterTest, IdZeroIsRefused) {
  auto writer = this->start();
  EXPECT_FALSE(this->store(writer, 0).ok);
  this->stop(writer);
  EXPECT_EQ(size_of_file(this->db()), 0u);
}

TYPED_TEST(StoreWriterTest, AnIdStoredInAnEarlierRunIsRefused) {
  write_bytes(this->db(), this->bytes(3));
  auto writer = this->start();
  EXPECT_FALSE(this->store(writer, 3).ok);
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(3));
}

TYPED_TEST(StoreWriterTest, ReplayAppendsTheLoggedRecordTheRecordFileLacks) {
  write_bytes(this->db(), this->bytes(1));
  write_bytes(this->wal(), this->bytes(1) + this->bytes(2));
  auto writer = this->start();
  // The replay has finished when start returns.
  const std::vector<StoreAck> replayed = testing::drain(writer.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, 2u);
  EXPECT_TRUE(replayed[0].ok);
  EXPECT_EQ(replayed[0].db_offset, this->bytes(1).size());
  EXPECT_EQ(replayed[0].db_size, this->bytes(2).size());
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(2));
  EXPECT_EQ(size_of_file(this->wal()), 0u);
  this->stop(writer);
}

TYPED_TEST(StoreWriterTest, ReplayEndsAtALogRecordWithABrokenCrc) {
  std::string broken = this->bytes(2);
  broken[TypeParam::BODY_BYTE] ^= 0x01;
  write_bytes(this->wal(), this->bytes(1) + broken + this->bytes(3));
  const uint64_t errors_before = testing::startup_errors();
  auto writer = this->start();
  const std::vector<StoreAck> replayed = testing::drain(writer.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, 1u);
  EXPECT_EQ(testing::startup_errors() - errors_before, 1u);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1));
  EXPECT_EQ(size_of_file(this->wal()), 0u);
  this->stop(writer);
}

TYPED_TEST(StoreWriterTest, AfterAReplayTheNextRecordIsLoggedAtPositionZero) {
  write_bytes(this->wal(), this->bytes(1));
  auto writer = this->start();
  ASSERT_EQ(testing::drain(writer.acks).size(), 1u);
  ASSERT_TRUE(this->store(writer, 2).ok);
  EXPECT_EQ(file_bytes(this->wal()), this->bytes(2));
  this->stop(writer);
}

// What a crash in the middle of an append leaves: the record whole in the
// log, its first part at the end of the record file.
TYPED_TEST(StoreWriterTest, ATornFinalRecordIsCutAndRestoredFromTheLog) {
  const std::string torn = this->bytes(2).substr(0, this->bytes(2).size() / 2);
  write_bytes(this->db(), this->bytes(1) + torn);
  write_bytes(this->wal(), this->bytes(2));
  auto writer = this->start();
  const std::vector<StoreAck> replayed = testing::drain(writer.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_TRUE(replayed[0].ok);
  EXPECT_EQ(replayed[0].db_offset, this->bytes(1).size());
  // Records stored after the repair are readable by a scan from the start.
  ASSERT_TRUE(this->store(writer, 3).ok);
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(2) + this->bytes(3));
  EXPECT_EQ(TypeParam::loaded(this->db()), 3u);
}

TYPED_TEST(StoreWriterTest, ALogThatCannotBeReadIsKeptForTheNextStart) {
  write_bytes(this->wal(), this->bytes(1));
  testing::fail_read(this->wal_file());
  auto writer = this->start();
  testing::clear_faults();
  EXPECT_TRUE(testing::drain(writer.acks).empty());
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->wal()), this->bytes(1));
  auto restarted = this->start();
  EXPECT_EQ(testing::drain(restarted.acks).size(), 1u);
  this->stop(restarted);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1));
}

// A log kept for the next start must not keep the unreadable rest behind
// its last whole record: the records logged after it would sit where no
// replay reaches them.
TYPED_TEST(StoreWriterTest, AKeptLogLosesItsTornTailSoLaterRecordsAreReplayed) {
  write_bytes(this->wal(), this->bytes(1) + this->bytes(2).substr(0, 150));
  testing::fail_write(this->db_file(), 0, 0);
  auto writer = this->start();
  const std::vector<StoreAck> replayed = testing::drain(writer.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_FALSE(replayed[0].ok);
  testing::fail_write(this->db_file(), 0, 0);
  EXPECT_FALSE(this->store(writer, 3).ok);  // in the log only
  this->stop(writer);

  auto restarted = this->start();
  std::vector<uint64_t> ids;
  for (const StoreAck& ack : testing::drain(restarted.acks)) {
    EXPECT_TRUE(ack.ok);
    ids.push_back(ack.id);
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
  this->stop(restarted);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(3));
  EXPECT_EQ(size_of_file(this->wal()), 0u);
}

TYPED_TEST(StoreWriterTest, DamageInTheMiddleIsLeftAlone) {
  std::string damaged = this->bytes(2);
  damaged[TypeParam::BODY_BYTE] ^= 0x01;
  const std::string content = this->bytes(1) + damaged + this->bytes(3);
  write_bytes(this->db(), content);
  auto writer = this->start();
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->db()), content);
}

// A damaged length field that points past the end of the file made the
// start cut that record and every intact record after it as a torn tail.
TYPED_TEST(StoreWriterTest, AFlippedHighBitInTheLengthOfAMiddleRecordKeepsItsSuccessors) {
  std::string damaged = this->bytes(2);
  damaged[record_prefix::LENGTH + 3] ^= 0x80;
  const std::string content = this->bytes(1) + damaged + this->bytes(3) + this->bytes(4);
  write_bytes(this->db(), content);
  auto writer = this->start();
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->db()), content);
}

TYPED_TEST(StoreWriterTest, FailedLogWriteStoresNothing) {
  auto writer = this->start();
  ASSERT_TRUE(this->store(writer, 1).ok);
  testing::fail_write(this->wal_file(), 0, 20);
  EXPECT_FALSE(this->store(writer, 2).ok);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1));
  // The partial log record is cut off again, so it is never replayed.
  EXPECT_EQ(file_bytes(this->wal()), this->bytes(1));
  // The writer goes on; the refused id may be sent again.
  EXPECT_TRUE(this->store(writer, 2).ok);
  this->stop(writer);
}

TYPED_TEST(StoreWriterTest, FailedRecordFileWriteIsRepairedByTheNextStart) {
  auto writer = this->start();
  ASSERT_TRUE(this->store(writer, 1).ok);
  testing::fail_write(this->db_file(), 0, 30);
  EXPECT_FALSE(this->store(writer, 2).ok);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1));  // no partial record left behind
  // The partial record was cut off, so the file's end is known: the writer
  // goes on.
  EXPECT_TRUE(this->store(writer, 3).ok);
  this->stop(writer);
  // The log is the only copy of record 2, so the stop keeps it.
  EXPECT_EQ(file_bytes(this->wal()), this->bytes(1) + this->bytes(2) + this->bytes(3));

  auto restarted = this->start();
  const std::vector<StoreAck> replayed = testing::drain(restarted.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, 2u);
  EXPECT_TRUE(replayed[0].ok);
  EXPECT_EQ(size_of_file(this->wal()), 0u);
  this->stop(restarted);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(3) + this->bytes(2));
}

TYPED_TEST(StoreWriterTest, FailedIdIndexInsertIsAcknowledged) {
  auto writer = this->start();
  testing::fail_sync(std::string("/") + TypeParam::IDX);
  EXPECT_TRUE(this->store(writer, 1).ok);
  testing::clear_faults();
  // Not a failure of the log or the record file: the writer goes on.
  EXPECT_TRUE(this->store(writer, 2).ok);
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(2));
}

TYPED_TEST(StoreWriterTest, FilesThatCannotBeOpenedEndTheWriterWithTheirMessage) {
  std::filesystem::create_directory(this->db());
  Result<typename TestFixture::Writer> no_db = TypeParam::start(this->db(), this->wal());
  ASSERT_FALSE(no_db.is_ok());
  EXPECT_EQ(no_db.error(), TypeParam::db_open_error(this->db(), "Is a directory"));
  std::filesystem::remove(this->db());

  std::filesystem::create_directory(this->wal());
  Result<typename TestFixture::Writer> no_wal = TypeParam::start(this->db(), this->wal());
  ASSERT_FALSE(no_wal.is_ok());
  EXPECT_EQ(no_wal.error(), "WAL: cannot open " + this->wal() + ": Is a directory");
  std::filesystem::remove(this->wal());

  std::filesystem::create_directory(this->idx());
  Result<typename TestFixture::Writer> no_idx = TypeParam::start(this->db(), this->wal());
  ASSERT_FALSE(no_idx.is_ok());
  EXPECT_EQ(no_idx.error(), "Не удалось открыть файл индекса ID: Is a directory");
}

// After a failure that leaves what stable storage holds unknown, the writer
// refuses every request until the next start and says why once. Each case
// names the injected failure; every one is repaired by the next start.

TYPED_TEST(StoreWriterTest, AFailedLogFlushRefusesEveryLaterRecord) {
  auto writer = this->start();
  ASSERT_TRUE(this->store(writer, 1).ok);
  this->capture_stderr();
  testing::fail_sync(this->wal_file());
  EXPECT_FALSE(this->store(writer, 2).ok);
  testing::clear_faults();
  EXPECT_FALSE(this->store(writer, 3).ok);
  EXPECT_FALSE(this->store(writer, 4).ok);
  EXPECT_EQ(this->captured_stderr(),
            this->refusal_line(this->wal(), "flush failed: Input/output error"));
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1));
  this->stop(writer);

  auto restarted = this->start();
  EXPECT_TRUE(testing::drain(restarted.acks).empty());
  EXPECT_TRUE(this->store(restarted, 3).ok);
  this->stop(restarted);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(3));
}

TYPED_TEST(StoreWriterTest, AFailedRecordFileFlushIsAcknowledgedThenEveryLaterRecordRefused) {
  auto writer = this->start();
  this->capture_stderr();
  testing::fail_sync(this->db_file());
  // Durable in the log: acknowledged.
  EXPECT_TRUE(this->store(writer, 1).ok);
  testing::clear_faults();
  EXPECT_FALSE(this->store(writer, 2).ok);
  EXPECT_EQ(this->captured_stderr(),
            this->refusal_line(this->db(), "flush failed: Input/output error"));
  this->stop(writer);
  // The flush of the record file never succeeded, so the log keeps record 1.
  EXPECT_EQ(file_bytes(this->wal()), this->bytes(1));

  auto restarted = this->start();
  EXPECT_TRUE(testing::drain(restarted.acks).empty());  // already in the record file
  EXPECT_EQ(size_of_file(this->wal()), 0u);
  EXPECT_TRUE(this->store(restarted, 2).ok);
  this->stop(restarted);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(2));
}

TYPED_TEST(StoreWriterTest, APartialLogRecordThatCannotBeCutOffRefusesEveryLaterRecord) {
  auto writer = this->start();
  this->capture_stderr();
  testing::fail_write(this->wal_file(), 0, 20);
  testing::fail_truncate(this->wal_file());
  EXPECT_FALSE(this->store(writer, 1).ok);
  testing::clear_faults();
  // Logged now, record 2 would sit behind the partial record, where no
  // replay reaches it.
  EXPECT_FALSE(this->store(writer, 2).ok);
  EXPECT_EQ(this->captured_stderr(),
            this->refusal_line(this->wal(),
                               "write failed: No space left on device; cutting the partial "
                               "record off failed: Input/output error"));
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->wal()), this->bytes(1).substr(0, 20));
  EXPECT_EQ(size_of_file(this->db()), 0u);

  auto restarted = this->start();
  EXPECT_TRUE(testing::drain(restarted.acks).empty());
  EXPECT_EQ(size_of_file(this->wal()), 0u);
  EXPECT_TRUE(this->store(restarted, 2).ok);
  this->stop(restarted);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(2));
}

TYPED_TEST(StoreWriterTest, APartialRecordThatCannotBeCutOffTheRecordFileRefusesEveryLaterRecord) {
  auto writer = this->start();
  ASSERT_TRUE(this->store(writer, 1).ok);
  this->capture_stderr();
  testing::fail_write(this->db_file(), 0, 30);
  testing::fail_truncate(this->db_file());
  EXPECT_FALSE(this->store(writer, 2).ok);
  testing::clear_faults();
  EXPECT_FALSE(this->store(writer, 3).ok);
  EXPECT_EQ(this->captured_stderr(),
            this->refusal_line(this->db(),
                               "write failed: No space left on device; cutting the partial "
                               "record off failed: Input/output error"));
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(2).substr(0, 30));
  EXPECT_EQ(file_bytes(this->wal()), this->bytes(1) + this->bytes(2));

  // The next start cuts the partial record and appends record 2 from the
  // log, as after a crash in the middle of that append.
  auto restarted = this->start();
  const std::vector<StoreAck> replayed = testing::drain(restarted.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, 2u);
  EXPECT_TRUE(replayed[0].ok);
  EXPECT_TRUE(this->store(restarted, 3).ok);
  this->stop(restarted);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(2) + this->bytes(3));
  EXPECT_EQ(size_of_file(this->wal()), 0u);
}

TYPED_TEST(StoreWriterTest, AFailedRecordFileFlushDuringTheReplayRefusesEveryLaterRecord) {
  write_bytes(this->wal(), this->bytes(1) + this->bytes(2));
  this->capture_stderr();
  testing::fail_sync(this->db_file());
  auto writer = this->start();
  testing::clear_faults();
  // The first record is acknowledged (the log holds it); nothing more is
  // appended after the failed flush.
  const std::vector<StoreAck> replayed = testing::drain(writer.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, 1u);
  EXPECT_TRUE(replayed[0].ok);
  EXPECT_FALSE(this->store(writer, 3).ok);
  EXPECT_EQ(this->captured_stderr(),
            this->refusal_line(this->db(), "flush failed: Input/output error"));
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->wal()), this->bytes(1) + this->bytes(2));

  auto restarted = this->start();
  const std::vector<StoreAck> second_replay = testing::drain(restarted.acks);
  ASSERT_EQ(second_replay.size(), 1u);
  EXPECT_EQ(second_replay[0].id, 2u);
  this->stop(restarted);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(2));
  EXPECT_EQ(size_of_file(this->wal()), 0u);
}

TYPED_TEST(StoreWriterTest, ATornEndThatCannotBeCutOffRefusesEveryRecordAndKeepsTheLog) {
  const std::string torn = this->bytes(1) + this->bytes(2).substr(0, 100);
  write_bytes(this->db(), torn);
  write_bytes(this->wal(), this->bytes(2));
  this->capture_stderr();
  testing::fail_truncate(this->db_file());
  auto writer = this->start();
  testing::clear_faults();
  // Nothing is appended behind the torn record, not even by the replay.
  EXPECT_TRUE(testing::drain(writer.acks).empty());
  EXPECT_FALSE(this->store(writer, 3).ok);
  EXPECT_EQ(this->captured_stderr(),
            this->refusal_line(this->db(), "cutting the torn end off failed: Input/output error"));
  this->stop(writer);
  EXPECT_EQ(file_bytes(this->db()), torn);
  EXPECT_EQ(file_bytes(this->wal()), this->bytes(2));

  auto restarted = this->start();
  EXPECT_EQ(testing::drain(restarted.acks).size(), 1u);
  this->stop(restarted);
  EXPECT_EQ(file_bytes(this->db()), this->bytes(1) + this->bytes(2));
}

// A logged record is stored as a reader of the log sees it: parsed and
// serialised again, with its length and CRC computed anew. Each row is a
// record in a form that this system's serialiser does not write, sealed
// with a correct length and CRC, and what the replay must store instead.

// `record` with its length field set to its size and its CRC computed
// anew, the CRC field being at `crc_offset`.
std::string sealed(std::string record, size_t crc_offset) {
  auto* p = reinterpret_cast<uint8_t*>(record.data());
  encode_u32(p + record_prefix::LENGTH, static_cast<uint32_t>(record.size()));
  encode_u32(p + crc_offset, 0);
  encode_u32(p + crc_offset, crc32(record));
  return record;
}

template <typename Record>
struct ReplayRow {
  const char* what;
  std::string logged;
  Record stored;
};

// Writes every row's logged record into an otherwise empty log, starts the
// writer and checks that the record file holds each row's `stored` record as
// serialised now, and that the acknowledgements give those lengths.
template <typename Store>
void expect_replay_rewrites(const std::vector<ReplayRow<typename Store::Record>>& rows) {
  testing::TempDir dir;
  const std::string db = (dir.path() / Store::DB).string();
  const std::string wal = (dir.path() / Store::WAL).string();
  std::string log;
  std::string expected;
  for (const auto& row : rows) {
    const std::string stored = Store::serialize(row.stored);
    // The row shows something only where the bytes differ.
    EXPECT_NE(row.logged, stored) << row.what;
    log += row.logged;
    expected += stored;
  }
  write_bytes(wal, log);
  Result<StoreWriterThread<typename Store::Record>> writer = Store::start(db, wal);
  ASSERT_TRUE(writer.is_ok()) << writer.error();
  const std::vector<StoreAck> acks = testing::drain(writer->acks);
  ASSERT_EQ(acks.size(), rows.size());
  uint64_t offset = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_TRUE(acks[i].ok);
    EXPECT_EQ(acks[i].db_offset, offset);
    EXPECT_EQ(acks[i].db_size, Store::serialize(rows[i].stored).size());
    offset += acks[i].db_size;
  }
  writer->requests.reset();
  writer->thread.join();
  EXPECT_EQ(file_bytes(db), expected);
  EXPECT_EQ(size_of_file(wal), 0u);
}

TEST(StoreWriterReplay, StoresLoggedMemoryRecordsAsTheyParse) {
  namespace L = record_layout;
  std::vector<ReplayRow<MemoryRecord>> rows;
  const auto seal = [](std::string bytes) { return sealed(std::move(bytes), L::CRC); };
  {
    MemoryRecord record = testing::sample_record(11);
    std::string bytes = serialize_record(record);
    bytes[L::VALENCE] = static_cast<char>(0x80);  // -128 has no positive counterpart
    record.valence = -127;
    rows.push_back({"valence -128", seal(bytes), record});
  }
  {
    MemoryRecord record = testing::sample_record(12);
    std::string bytes = serialize_record(record);
    bytes[L::KIND] = 7;
    record.kind = RecordKind::Other;
    rows.push_back({"kind 7", seal(bytes), record});
  }
  {
    MemoryRecord record = testing::sample_record(13);
    record.keys = {"first", "bad", "last"};
    std::string bytes = serialize_record(record);
    const size_t key = bytes.find(std::string("\x03\x00", 2) + "bad");
    ASSERT_NE(key, std::string::npos);
    bytes.replace(key + 2, 3, "\xff\xfe\xfd");
    record.keys = {"first", "last"};
    rows.push_back({"a key that is not UTF-8", seal(bytes), record});
  }
  {
    MemoryRecord record = testing::sample_record(14);
    record.context.clear();
    std::string bytes = serialize_record(record);
    bytes.pop_back();  // the single byte 0 of the empty map
    rows.push_back({"an empty context tail", seal(bytes), record});
  }
  {
    MemoryRecord record = testing::sample_record(15);
    std::string bytes = serialize_record(record);
    bytes[L::TEXT] = static_cast<char>(0xff);
    record.text = "\xEF\xBF\xBD" + record.text.substr(1);
    rows.push_back({"text that is not UTF-8", seal(bytes), record});
  }
  expect_replay_rewrites<MemoryStore>(rows);
}

TEST(StoreWriterReplay, StoresLoggedHabitsAsTheyParse) {
  namespace L = habit_layout;
  std::vector<ReplayRow<Habit>> rows;
  const auto seal = [](std::string bytes) { return sealed(std::move(bytes), L::CRC); };
  {
    Habit habit = testing::sample_habit(21);
    std::string bytes = serialize_habit(habit);
    bytes[L::VALENCE] = static_cast<char>(0x80);
    habit.valence = -127;
    rows.push_back({"valence -128", seal(bytes), habit});
  }
  {
    Habit habit = testing::sample_habit(22);
    std::string bytes = serialize_habit(habit);
    bytes[L::NAME + L::NAME_LENGTH_SIZE] = static_cast<char>(0xff);
    habit.name = "\xEF\xBF\xBD" + habit.name.substr(1);
    rows.push_back({"a name that is not UTF-8", seal(bytes), habit});
  }
  {
    // Source ids past the stated count are never read.
    Habit habit = testing::sample_habit(23);
    habit.source_ids = {1, 2, 3};
    habit.source_count = 1;
    const std::string bytes = serialize_habit(habit);
    habit.source_ids = {1};
    rows.push_back({"unread source ids", bytes, habit});
  }
  {
    // A reader takes at most 18 source ids; the count keeps its value.
    Habit habit = testing::sample_habit(24);
    habit.source_ids.clear();
    for (uint64_t id = 1; id <= 20; ++id) habit.source_ids.push_back(id);
    habit.source_count = 20;
    const std::string bytes = serialize_habit(habit);
    habit.source_ids.resize(HABIT_MAX_SOURCE_IDS_READ);
    rows.push_back({"20 source ids", bytes, habit});
  }
  expect_replay_rewrites<HabitsStore>(rows);
}

}  // namespace
}  // namespace larkspire
