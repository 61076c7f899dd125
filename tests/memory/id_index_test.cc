// The ID index file and map.
#include "memory/id_index.h"

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "memory/core_v3.h"
#include "memory/record_format.h"
#include "store_test_util.h"
#include "support/temp_dir.h"
#include "utils/coding.h"

namespace larkspire {
namespace {

using testing::file_bytes;
using testing::sample_record;
using testing::size_of_file;
using testing::TempDir;
using testing::write_bytes;

// One index entry is 16 bytes: the id, then the position, each written with put_u64. For example,
// entry(5, 100) followed by entry(9, 300) is 32 bytes.
std::string entry(uint64_t id, uint64_t position) {
  std::string out;
  put_u64(&out, id);
  put_u64(&out, position);
  return out;
}

// The last extension of the file name is replaced with .idx. Both stores' files map to their own
// index beside them.
TEST(IdIndexPath, ReplacesOrAddsTheExtension) {
  EXPECT_EQ(id_index_path("./data/main.db"), "./data/main.idx");
  EXPECT_EQ(id_index_path("./data/habits.db"), "./data/habits.idx");
  // No extension: one is added after a dot.
  EXPECT_EQ(id_index_path("data/main"), "data/main.idx");
  // Only the file name's extension counts, not a dot in a folder name.
  EXPECT_EQ(id_index_path("a.b/main"), "a.b/main.idx");
  // Only the final extension is swapped, so store.v2.db keeps its inner dot and becomes
  // store.v2.idx.
  EXPECT_EQ(id_index_path("store.v2.db"), "store.v2.idx");
}

// The index path is derived from the store path, so opening for main.db creates main.idx next to
// it and starts with an empty map.
TEST(OpenIdIndex, CreatesAMissingFile) {
  TempDir dir;
  Result<IdIndex> index = open_id_index((dir.path() / "main.db").string());
  ASSERT_TRUE(index.is_ok()) << index.error();
  EXPECT_TRUE(index->positions.empty());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "main.idx"));
}

TEST(OpenIdIndex, IgnoresAFileThatIsNotWholeEntries) {
  TempDir dir;
  // One whole entry plus 8 stray bytes is 24 bytes, not a multiple of 16. The whole file is then
  // ignored rather than read up to the tear, and it is not truncated.
  const std::string content = entry(5, 100) + std::string(8, '\x01');
  write_bytes(dir.path() / "main.idx", content);  // 24 bytes
  Result<IdIndex> index = open_id_index((dir.path() / "main.db").string());
  ASSERT_TRUE(index.is_ok());
  EXPECT_TRUE(index->positions.empty());
  EXPECT_EQ(file_bytes(dir.path() / "main.idx"), content);  // left as it was
}

TEST(OpenIdIndex, SkipsIdZeroAndLetsLaterEntriesWin) {
  TempDir dir;
  // The entry with id 0 is dropped, and id 9 appears twice, at 300 and then at 500. Reading in
  // file order lets the later 500 overwrite the earlier value, which gives {9: 500, 4: 100}.
  write_bytes(dir.path() / "main.idx", entry(0, 7) + entry(9, 300) + entry(4, 100) + entry(9, 500));
  Result<IdIndex> index = open_id_index((dir.path() / "main.db").string());
  ASSERT_TRUE(index.is_ok());
  EXPECT_EQ(index->positions, (std::unordered_map<uint64_t, uint64_t>{{9, 500}, {4, 100}}));
}

TEST(OpenIdIndex, FailsWithItsMessageWhenTheFileCannotBeOpened) {
  TempDir dir;
  // A directory in place of the index file makes the open fail. The error is a fixed prefix
  // followed by the system's own message.
  std::filesystem::create_directory(dir.path() / "main.idx");
  Result<IdIndex> index = open_id_index((dir.path() / "main.db").string());
  ASSERT_FALSE(index.is_ok());
  EXPECT_EQ(index.error(), "Не удалось открыть файл индекса ID: Is a directory");
}

TEST(RebuildIdIndex, RewritesTheFileSortedById) {
  TempDir dir;
  const std::string a = serialize_record(sample_record(30));
  const std::string b = serialize_record(sample_record(10));
  const std::string c = serialize_record(sample_record(20));
  // These stale entries, ids 77 to 80, must be gone after the rebuild: it replaces both the map
  // and the file instead of merging into them.
  write_bytes(dir.path() / "main.idx", entry(77, 1) + entry(78, 2) + entry(79, 3) + entry(80, 4));
  Result<IdIndex> index = open_id_index((dir.path() / "main.db").string());
  ASSERT_TRUE(index.is_ok());
  // The rebuild walks the records from offset 0, and each record's position is the sum of the
  // sizes before it: id 30 at 0, id 10 at a.size(), id 20 at a.size() + b.size(). The file is then
  // rewritten in id order 10, 20, 30, not in store order.
  rebuild_id_index(*index, a + b + c, RECORD_MAGIC);
  EXPECT_EQ(index->positions, (std::unordered_map<uint64_t, uint64_t>{
                                  {30, 0}, {10, a.size()}, {20, a.size() + b.size()}}));
  EXPECT_EQ(file_bytes(dir.path() / "main.idx"),
            entry(10, a.size()) + entry(20, a.size() + b.size()) + entry(30, 0));
}

TEST(RebuildIdIndex, StopsAtALengthOfZero) {
  TempDir dir;
  const std::string first = serialize_record(sample_record(1));
  std::string second = serialize_record(sample_record(2));
  // Setting the second record's total length to 0 still leaves id 2 indexed at first.size(). The
  // walk cannot advance past that record, though, so record 3 is never reached.
  encode_u32(reinterpret_cast<uint8_t*>(second.data()) + record_layout::TOTAL_LENGTH, 0);
  Result<IdIndex> index = open_id_index((dir.path() / "main.db").string());
  ASSERT_TRUE(index.is_ok());
  rebuild_id_index(*index, first + second + serialize_record(sample_record(3)), RECORD_MAGIC);
  EXPECT_EQ(index->positions, (std::unordered_map<uint64_t, uint64_t>{{1, 0}, {2, first.size()}}));
}

TEST(RebuildIdIndex, StopsAtAnotherMagicOrAShortPrefix) {
  TempDir dir;
  const std::string first = serialize_record(sample_record(1));
  Result<IdIndex> index = open_id_index((dir.path() / "main.db").string());
  ASSERT_TRUE(index.is_ok());
  // The habits store's magic is not a memory record.
  rebuild_id_index(*index, first + "HAB1" + std::string(200, '\0'), RECORD_MAGIC);
  EXPECT_EQ(index->positions.size(), 1u);
  // Sixteen bytes of a record: one short of its id.
  rebuild_id_index(*index, first + first.substr(0, 16), RECORD_MAGIC);
  EXPECT_EQ(index->positions.size(), 1u);
  // Rebuilding from empty data clears the map and truncates the file to 0 bytes, so each rebuild
  // replaces what the previous one left.
  rebuild_id_index(*index, "", RECORD_MAGIC);
  EXPECT_TRUE(index->positions.empty());
  EXPECT_EQ(size_of_file(dir.path() / "main.idx"), 0u);
}

TEST(IdIndexInsert, AppendsANewIdAndOnlyRemapsAKnownOne) {
  TempDir dir;
  Result<IdIndex> index = open_id_index((dir.path() / "main.db").string());
  ASSERT_TRUE(index.is_ok());
  // Each new id appends one 16-byte entry, so ids 5 and 6 make 32 bytes. Inserting 5 again at 900
  // changes only the map, and the file stays at 32 bytes.
  ASSERT_TRUE(id_index_insert(*index, 5, 0).is_ok());
  ASSERT_TRUE(id_index_insert(*index, 6, 200).is_ok());
  EXPECT_EQ(file_bytes(dir.path() / "main.idx"), entry(5, 0) + entry(6, 200));
  ASSERT_TRUE(id_index_insert(*index, 5, 900).is_ok());
  EXPECT_EQ(index->positions.at(5), 900u);
  EXPECT_EQ(size_of_file(dir.path() / "main.idx"), 32u);
  EXPECT_TRUE(id_index_contains(*index, 6));
  EXPECT_FALSE(id_index_contains(*index, 7));
}

TEST(IdIndexInsert, AFailedFlushLeavesTheMapWithoutTheId) {
  TempDir dir;
  Result<IdIndex> index = open_id_index((dir.path() / "main.db").string());
  ASSERT_TRUE(index.is_ok());
  // The injected fault makes the sync of the index file fail. The id is added to the map only
  // after a successful flush, so it stays absent.
  testing::fail_sync("/main.idx");
  const Status inserted = id_index_insert(*index, 5, 0);
  // The faults are cleared before the checks, so the test's own file reads are not affected by
  // them.
  testing::clear_faults();
  EXPECT_FALSE(inserted.is_ok());
  EXPECT_FALSE(id_index_contains(*index, 5));
}

TEST(IdIndexInsert, AFailedWriteLeavesNoPartialEntry) {
  TempDir dir;
  Result<IdIndex> index = open_id_index((dir.path() / "main.db").string());
  ASSERT_TRUE(index.is_ok());
  ASSERT_TRUE(id_index_insert(*index, 1, 0).is_ok());
  // The injected write failure surfaces its system message. The file afterwards holds exactly
  // entry(1, 0), with no bytes of entry 2.
  testing::fail_write("/main.idx", 0, 9);
  const Status inserted = id_index_insert(*index, 2, 50);
  testing::clear_faults();
  EXPECT_EQ(inserted.message(), "No space left on device");
  EXPECT_FALSE(id_index_contains(*index, 2));
  EXPECT_EQ(file_bytes(dir.path() / "main.idx"), entry(1, 0));
}

}  // namespace
}  // namespace larkspire
