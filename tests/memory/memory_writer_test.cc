// The memory writer: start-up repair and replay, the request path and every
// failure row, on real files.
#include <gtest/gtest.h>

#include "fault_injection.h"
#include "memory/memory_index.h"
#include "memory/record_format.h"
#include "memory/writer_actor.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using testing::file_bytes;
using testing::next_ack;
using testing::sample_record;
using testing::size_of_file;
using testing::write_bytes;

std::string record_bytes(uint64_t id) {
  return serialize_record(sample_record(id));
}

class MemoryWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::clear_faults(); }

  std::string db() const { return (dir_.path() / "main.db").string(); }
  std::string wal() const { return (dir_.path() / "wal.log").string(); }
  std::string idx() const { return (dir_.path() / "main.idx").string(); }

  MemoryWriter start() {
    Result<MemoryWriter> writer = start_memory_writer(db(), wal());
    EXPECT_TRUE(writer.is_ok()) << writer.error();
    return std::move(*writer);
  }

  // Closes the request queue, waits for the writer to end and returns the
  // acknowledgements it had not yet been asked for.
  static std::vector<StoreAck> stop(MemoryWriter& writer) {
    writer.requests.reset();
    writer.thread.join();
    return testing::drain(writer.acks);
  }

  static StoreAck store(MemoryWriter& writer, const MemoryRecord& record) {
    writer.requests.send(record);
    return next_ack(writer.acks);
  }

  testing::TempDir dir_;
};

TEST_F(MemoryWriterTest, StoresLogFirstThenRecordFileThenIndex) {
  MemoryWriter writer = start();
  const StoreAck first = store(writer, sample_record(1));
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.db_offset, 0u);
  EXPECT_EQ(first.db_size, record_bytes(1).size());
  // While the writer runs, the log holds every stored record.
  EXPECT_EQ(file_bytes(wal()), record_bytes(1));
  const StoreAck second = store(writer, sample_record(2));
  EXPECT_EQ(second.db_offset, record_bytes(1).size());
  EXPECT_EQ(file_bytes(db()), record_bytes(1) + record_bytes(2));
  EXPECT_EQ(size_of_file(idx()), 32u);
  EXPECT_TRUE(stop(writer).empty());
  // An orderly stop empties the log.
  EXPECT_EQ(size_of_file(wal()), 0u);
}

TEST_F(MemoryWriterTest, SameRecordTwiceIsStoredOnce) {
  MemoryWriter writer = start();
  EXPECT_TRUE(store(writer, sample_record(7)).ok);
  const StoreAck again = store(writer, sample_record(7));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.id, 7u);
  EXPECT_EQ(again.db_offset, 0u);
  EXPECT_EQ(again.db_size, 0u);
  stop(writer);
  EXPECT_EQ(file_bytes(db()), record_bytes(7));
}

TEST_F(MemoryWriterTest, IdZeroIsRefused) {
  MemoryWriter writer = start();
  EXPECT_FALSE(store(writer, sample_record(0)).ok);
  stop(writer);
  EXPECT_EQ(size_of_file(db()), 0u);
}

TEST_F(MemoryWriterTest, AnIdStoredInAnEarlierRunIsRefused) {
  write_bytes(db(), record_bytes(3));
  MemoryWriter writer = start();
  EXPECT_FALSE(store(writer, sample_record(3)).ok);
  stop(writer);
  EXPECT_EQ(file_bytes(db()), record_bytes(3));
}

TEST_F(MemoryWriterTest, ReplayAppendsTheLoggedRecordMainDbLacks) {
  write_bytes(db(), record_bytes(1));
  write_bytes(wal(), record_bytes(1) + record_bytes(2));
  MemoryWriter writer = start();
  // The replay has finished when start returns.
  const std::vector<StoreAck> replayed = testing::drain(writer.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, 2u);
  EXPECT_TRUE(replayed[0].ok);
  EXPECT_EQ(replayed[0].db_offset, record_bytes(1).size());
  EXPECT_EQ(replayed[0].db_size, record_bytes(2).size());
  EXPECT_EQ(file_bytes(db()), record_bytes(1) + record_bytes(2));
  EXPECT_EQ(size_of_file(wal()), 0u);
  stop(writer);
}

TEST_F(MemoryWriterTest, ReplayEndsAtALogRecordWithABrokenCrc) {
  std::string broken = record_bytes(2);
  broken[record_layout::TEXT] ^= 0x01;
  write_bytes(wal(), record_bytes(1) + broken + record_bytes(3));
  const uint64_t errors_before = testing::startup_errors();
  MemoryWriter writer = start();
  const std::vector<StoreAck> replayed = testing::drain(writer.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, 1u);
  EXPECT_EQ(testing::startup_errors() - errors_before, 1u);
  EXPECT_EQ(file_bytes(db()), record_bytes(1));
  EXPECT_EQ(size_of_file(wal()), 0u);
  stop(writer);
}

TEST_F(MemoryWriterTest, AfterAReplayTheNextRecordIsLoggedAtPositionZero) {
  write_bytes(wal(), record_bytes(1));
  MemoryWriter writer = start();
  ASSERT_EQ(testing::drain(writer.acks).size(), 1u);
  ASSERT_TRUE(store(writer, sample_record(2)).ok);
  EXPECT_EQ(file_bytes(wal()), record_bytes(2));
  stop(writer);
}

// What a crash in the middle of an append leaves: the record whole in the
// log, its first part at the end of main.db.
TEST_F(MemoryWriterTest, ATornFinalRecordIsCutAndRestoredFromTheLog) {
  const std::string torn = record_bytes(2).substr(0, 150);
  write_bytes(db(), record_bytes(1) + torn);
  write_bytes(wal(), record_bytes(2));
  MemoryWriter writer = start();
  const std::vector<StoreAck> replayed = testing::drain(writer.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_TRUE(replayed[0].ok);
  EXPECT_EQ(replayed[0].db_offset, record_bytes(1).size());
  // Records stored after the repair are readable by a scan from the start.
  ASSERT_TRUE(store(writer, sample_record(3)).ok);
  stop(writer);
  EXPECT_EQ(file_bytes(db()), record_bytes(1) + record_bytes(2) + record_bytes(3));
  EXPECT_EQ(load_memory_index(db()).size(), 3u);
}

TEST_F(MemoryWriterTest, ALogThatCannotBeReadIsKeptForTheNextStart) {
  write_bytes(wal(), record_bytes(1));
  testing::fail_read("/wal.log");
  MemoryWriter writer = start();
  testing::clear_faults();
  EXPECT_TRUE(testing::drain(writer.acks).empty());
  stop(writer);
  EXPECT_EQ(file_bytes(wal()), record_bytes(1));
  MemoryWriter restarted = start();
  EXPECT_EQ(testing::drain(restarted.acks).size(), 1u);
  stop(restarted);
  EXPECT_EQ(file_bytes(db()), record_bytes(1));
}

// A log kept for the next start must not keep the unreadable rest behind
// its last whole record: the records logged after it would sit where no
// replay reaches them.
TEST_F(MemoryWriterTest, AKeptLogLosesItsTornTailSoLaterRecordsAreReplayed) {
  write_bytes(wal(), record_bytes(1) + record_bytes(2).substr(0, 150));
  testing::fail_write("/main.db", 0, 0);
  MemoryWriter writer = start();
  const std::vector<StoreAck> replayed = testing::drain(writer.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_FALSE(replayed[0].ok);
  testing::fail_write("/main.db", 0, 0);
  EXPECT_FALSE(store(writer, sample_record(3)).ok);  // in the log only
  stop(writer);

  MemoryWriter restarted = start();
  std::vector<uint64_t> ids;
  for (const StoreAck& ack : testing::drain(restarted.acks)) {
    EXPECT_TRUE(ack.ok);
    ids.push_back(ack.id);
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
  stop(restarted);
  EXPECT_EQ(file_bytes(db()), record_bytes(1) + record_bytes(3));
  EXPECT_EQ(size_of_file(wal()), 0u);
}

TEST_F(MemoryWriterTest, DamageInTheMiddleIsLeftAlone) {
  std::string damaged = record_bytes(2);
  damaged[record_layout::TEXT] ^= 0x01;
  const std::string content = record_bytes(1) + damaged + record_bytes(3);
  write_bytes(db(), content);
  MemoryWriter writer = start();
  stop(writer);
  EXPECT_EQ(file_bytes(db()), content);
}

TEST_F(MemoryWriterTest, FailedLogWriteStoresNothing) {
  MemoryWriter writer = start();
  ASSERT_TRUE(store(writer, sample_record(1)).ok);
  testing::fail_write("/wal.log", 0, 20);
  EXPECT_FALSE(store(writer, sample_record(2)).ok);
  EXPECT_EQ(file_bytes(db()), record_bytes(1));
  // The partial log record is cut off again, so it is never replayed.
  EXPECT_EQ(file_bytes(wal()), record_bytes(1));
  // The writer goes on; the refused id may be sent again.
  EXPECT_TRUE(store(writer, sample_record(2)).ok);
  stop(writer);
}

TEST_F(MemoryWriterTest, FailedLogFlushStoresNothing) {
  MemoryWriter writer = start();
  testing::fail_sync("/wal.log");
  EXPECT_FALSE(store(writer, sample_record(1)).ok);
  testing::clear_faults();
  EXPECT_EQ(size_of_file(db()), 0u);
  EXPECT_EQ(size_of_file(wal()), 0u);
  stop(writer);
}

TEST_F(MemoryWriterTest, FailedRecordFileWriteIsRepairedByTheNextStart) {
  MemoryWriter writer = start();
  ASSERT_TRUE(store(writer, sample_record(1)).ok);
  testing::fail_write("/main.db", 0, 30);
  EXPECT_FALSE(store(writer, sample_record(2)).ok);
  EXPECT_EQ(file_bytes(db()), record_bytes(1));  // no partial record left behind
  stop(writer);
  // The log is the only copy of record 2, so the stop keeps it.
  EXPECT_EQ(file_bytes(wal()), record_bytes(1) + record_bytes(2));

  MemoryWriter restarted = start();
  const std::vector<StoreAck> replayed = testing::drain(restarted.acks);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, 2u);
  EXPECT_TRUE(replayed[0].ok);
  EXPECT_EQ(size_of_file(wal()), 0u);
  stop(restarted);
  EXPECT_EQ(file_bytes(db()), record_bytes(1) + record_bytes(2));
}

TEST_F(MemoryWriterTest, FailedRecordFileFlushIsAcknowledgedAndTheLogKept) {
  MemoryWriter writer = start();
  testing::fail_sync("/main.db");
  const StoreAck ack = store(writer, sample_record(1));
  EXPECT_TRUE(ack.ok);
  stop(writer);
  testing::clear_faults();
  // The flush of main.db never succeeded, so the log still holds the record.
  EXPECT_EQ(file_bytes(wal()), record_bytes(1));
  MemoryWriter restarted = start();
  EXPECT_TRUE(testing::drain(restarted.acks).empty());  // already in main.db
  EXPECT_EQ(size_of_file(wal()), 0u);
  stop(restarted);
  EXPECT_EQ(file_bytes(db()), record_bytes(1));
}

TEST_F(MemoryWriterTest, FailedIdIndexInsertIsAcknowledged) {
  MemoryWriter writer = start();
  testing::fail_sync("/main.idx");
  EXPECT_TRUE(store(writer, sample_record(1)).ok);
  stop(writer);
  EXPECT_EQ(file_bytes(db()), record_bytes(1));
}

TEST_F(MemoryWriterTest, FilesThatCannotBeOpenedEndTheWriterWithTheirMessage) {
  std::filesystem::create_directory(db());
  Result<MemoryWriter> no_db = start_memory_writer(db(), wal());
  ASSERT_FALSE(no_db.is_ok());
  EXPECT_EQ(no_db.error(), "Не удалось открыть DB файл: Is a directory");
  std::filesystem::remove(db());

  std::filesystem::create_directory(wal());
  Result<MemoryWriter> no_wal = start_memory_writer(db(), wal());
  ASSERT_FALSE(no_wal.is_ok());
  EXPECT_EQ(no_wal.error(), "WAL: cannot open " + wal() + ": Is a directory");
  std::filesystem::remove(wal());

  std::filesystem::create_directory(idx());
  Result<MemoryWriter> no_idx = start_memory_writer(db(), wal());
  ASSERT_FALSE(no_idx.is_ok());
  EXPECT_EQ(no_idx.error(), "Не удалось открыть файл индекса ID: Is a directory");
}

}  // namespace
}  // namespace larkspire
