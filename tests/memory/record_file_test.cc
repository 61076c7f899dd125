// Appending records, reading one by location, and telling a torn final
// record from damage in the middle of a file.
#include "memory/record_file.h"

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "memory/core_v3.h"
#include "memory/habits_writer.h"
#include "memory/record_format.h"
#include "memory/record_prefix.h"
#include "memory/writer_actor.h"
#include "store_test_util.h"
#include "support/temp_dir.h"
#include "utils/coding.h"

namespace larkspire {
namespace {

using testing::sample_habit;
using testing::sample_record;

const std::string R1 = serialize_record(sample_record(1));
const std::string R2 = serialize_record(sample_record(2));
const std::string R3 = serialize_record(sample_record(3));

std::string damaged(std::string record) {
  record[record_layout::TEXT] ^= 0x01;
  return record;
}

// One flipped high bit in the length field: the record now claims to run
// far past the end of any file.
std::string length_flipped(std::string record) {
  record[record_prefix::LENGTH + 3] ^= 0x80;
  return record;
}

std::string other_version(std::string record) {
  record[record_layout::VERSION] = 4;
  return record;
}

struct TailCase {
  const char* what;
  std::string bytes;
  size_t expected;
};

class TornTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(TornTail, KeepsWhatItShould) {
  EXPECT_EQ(length_without_torn_tail(GetParam().bytes, memory_store_format()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TornTail,
    ::testing::Values(
        // Nothing to cut.
        TailCase{"empty", "", 0}, TailCase{"whole", R1 + R2, R1.size() + R2.size()},
        // The final record cut short anywhere, even inside its magic.
        TailCase{"cut_in_magic", R1 + R2.substr(0, 2), R1.size()},
        TailCase{"cut_in_header", R1 + R2.substr(0, 40), R1.size()},
        TailCase{"cut_in_body", R1 + R2.substr(0, R2.size() - 1), R1.size()},
        TailCase{"only_a_torn_record", R1.substr(0, 130), 0},
        // Complete in length but damaged, as after a power loss.
        TailCase{"damaged_final", R1 + damaged(R2), R1.size()},
        // Zero bytes where the data should have been.
        TailCase{"zero_tail", R1 + std::string(300, '\0'), R1.size()},
        // Damage followed by more records is in the middle: kept.
        TailCase{"damaged_middle", R1 + damaged(R2) + R3, R1.size() + R2.size() + R3.size()},
        // A damaged length field that points past the end does not make the
        // record the last one: the intact record after it is found.
        TailCase{"length_flipped_middle", R1 + length_flipped(R2) + R3,
                 R1.size() + R2.size() + R3.size()},
        TailCase{"length_flipped_first", length_flipped(R1) + R2, R1.size() + R2.size()},
        // With nothing intact after it, the damaged record is the torn end,
        // whatever its length field says, even when more of it follows.
        TailCase{"length_flipped_final", R1 + length_flipped(R2), R1.size()},
        TailCase{"damaged_then_torn", R1 + damaged(R2) + R3.substr(0, 150), R1.size()},
        TailCase{"torn_then_zeros", R1 + R2.substr(0, 150) + std::string(400, '\0'), R1.size()},
        // Bytes that are no record of this store, or of another version.
        TailCase{"foreign_tail", R1 + "hello", R1.size() + 5},
        TailCase{"other_version", R1 + other_version(R2), R1.size() + R2.size()}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.what); });

TEST(TornTail, WorksForHabitsToo) {
  const std::string h1 = serialize_habit(sample_habit(1));
  const std::string h2 = serialize_habit(sample_habit(2));
  const std::string h3 = serialize_habit(sample_habit(3));
  EXPECT_EQ(length_without_torn_tail(h1 + h2.substr(0, 100), habits_store_format()), h1.size());
  EXPECT_EQ(length_without_torn_tail(h1 + h2, habits_store_format()), h1.size() + h2.size());
  const std::string flipped_middle = h1 + length_flipped(h2) + h3;
  EXPECT_EQ(length_without_torn_tail(flipped_middle, habits_store_format()), flipped_middle.size());
  EXPECT_EQ(length_without_torn_tail(h1 + length_flipped(h2), habits_store_format()), h1.size());
  // A memory record is foreign to the habits store.
  EXPECT_EQ(length_without_torn_tail(h1 + R1.substr(0, 50), habits_store_format()), h1.size() + 50);
}

TEST(AppendRecord, ReturnsWhereTheRecordBeginsAndReadsBack) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "main.db").string();
  Result<File> file = open_file(path, OpenMode::kWrite);
  ASSERT_TRUE(file.is_ok());
  const AppendResult first = append_record(*file, R1);
  ASSERT_TRUE(first.status.is_ok());
  ASSERT_EQ(first.offset, 0u);
  const AppendResult second = append_record(*file, R2);
  ASSERT_TRUE(second.status.is_ok());
  ASSERT_EQ(second.offset, R1.size());

  Result<File> reader = open_file(path, OpenMode::kRead);
  ASSERT_TRUE(reader.is_ok());
  std::optional<MemoryRecord> read = read_memory_record(*reader, 2, R1.size(), R2.size());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, parse_record(R2, 0)->record);
  // The expected id must match; a size of 0 is a location not yet known.
  EXPECT_FALSE(read_memory_record(*reader, 1, R1.size(), R2.size()).has_value());
  EXPECT_FALSE(read_memory_record(*reader, 2, R1.size(), 0).has_value());
  EXPECT_FALSE(read_memory_record(*reader, 2, R1.size(), R2.size() + 1).has_value());
}

TEST(AppendRecord, AFailedWriteLeavesNoPartialRecord) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "main.db").string();
  Result<File> file = open_file(path, OpenMode::kWrite);
  ASSERT_TRUE(file.is_ok());
  ASSERT_TRUE(append_record(*file, R1).status.is_ok());
  testing::fail_write("/main.db", 0, 50);
  const AppendResult failed = append_record(*file, R2);
  testing::clear_faults();
  EXPECT_FALSE(failed.status.is_ok());
  EXPECT_EQ(failed.status.message(), "write failed: No space left on device");
  EXPECT_FALSE(failed.state_unknown);
  EXPECT_EQ(testing::file_bytes(path), R1);
}

TEST(AppendRecord, APartialRecordThatCannotBeCutOffLeavesTheStateUnknown) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "main.db").string();
  Result<File> file = open_file(path, OpenMode::kWrite);
  ASSERT_TRUE(file.is_ok());
  testing::fail_write("/main.db", 0, 50);
  testing::fail_truncate("/main.db");
  const AppendResult failed = append_record(*file, R1);
  testing::clear_faults();
  EXPECT_FALSE(failed.status.is_ok());
  EXPECT_EQ(failed.status.message(),
            "write failed: No space left on device; cutting the partial record off failed: "
            "Input/output error");
  EXPECT_TRUE(failed.state_unknown);
  EXPECT_EQ(testing::file_bytes(path), R1.substr(0, 50));
}

}  // namespace
}  // namespace larkspire
