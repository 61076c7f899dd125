// The file wrapper: modes, exact reads, appends, truncation and errors.
#include "utils/file_io.h"

#include <gtest/gtest.h>

#include "store_test_util.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using testing::file_bytes;
using testing::TempDir;

// The error text is the C library's message for ENOENT. The whole-file reader fails on the same
// missing path.
TEST(FileIo, ReadOnlyOpenOfAMissingFileFailsWithTheSystemError) {
  TempDir dir;
  Result<File> file = open_file((dir.path() / "absent").string(), OpenMode::kRead);
  ASSERT_FALSE(file.is_ok());
  EXPECT_EQ(file.error(), "No such file or directory");
  EXPECT_FALSE(read_whole_file((dir.path() / "absent").string()).is_ok());
}

TEST(FileIo, WritingModesCreateAndKeepContent) {
  TempDir dir;
  const std::string path = (dir.path() / "f").string();
  {
    // kWrite creates the file. append returns the offset at which its data landed: 0 for the 5
    // bytes of "hello", then 5 for the next append.
    Result<File> file = open_file(path, OpenMode::kWrite);
    ASSERT_TRUE(file.is_ok());
    ASSERT_EQ(*file->append("hello"), 0u);
    ASSERT_EQ(*file->append(" world"), 5u);
    ASSERT_TRUE(file->sync_data().is_ok());
  }
  Result<File> again = open_file(path, OpenMode::kReadWrite);
  ASSERT_TRUE(again.is_ok());
  // 5 + 6 bytes were appended, giving a size of 11.
  EXPECT_EQ(*again->size(), 11u);
  std::string part;
  ASSERT_TRUE(again->read_exact_at(6, 5, &part).is_ok());
  EXPECT_EQ(part, "world");
  // Reading past the end is an error, not a short read.
  EXPECT_FALSE(again->read_exact_at(6, 6, &part).is_ok());
  EXPECT_EQ(*again->read_to_end(6), "world");
  // After truncating to 5 and syncing, a separate whole-file read sees only "hello".
  ASSERT_TRUE(again->truncate(5).is_ok());
  ASSERT_TRUE(again->sync().is_ok());
  EXPECT_EQ(*read_whole_file(path), "hello");
  // Writing at offset 5, which is the new end, extends the file. The close must then succeed and
  // leave the handle closed.
  ASSERT_TRUE(again->write_all_at(5, "!").is_ok());
  EXPECT_TRUE(again->close().is_ok());
  EXPECT_FALSE(again->is_open());
  EXPECT_EQ(file_bytes(path), "hello!");
}

TEST(FileIo, DirectoriesAndRenames) {
  TempDir dir;
  const std::string nested = (dir.path() / "a" / "b" / "c").string();
  ASSERT_TRUE(create_directories(nested).is_ok());
  ASSERT_TRUE(create_directories(nested).is_ok());  // existing is fine
  EXPECT_TRUE(sync_directory(nested).is_ok());
  // A bare file name has no directory part, so its parent is ".".
  EXPECT_EQ(parent_directory(nested + "/main.db"), nested);
  EXPECT_EQ(parent_directory("main.db"), ".");

  testing::write_bytes(dir.path() / "from", "new");
  testing::write_bytes(dir.path() / "to", "old");
  // Renaming over an existing file replaces it. Renaming "from" a second time fails, because it no
  // longer exists.
  ASSERT_TRUE(rename_file((dir.path() / "from").string(), (dir.path() / "to").string()).is_ok());
  EXPECT_EQ(file_bytes(dir.path() / "to"), "new");
  EXPECT_FALSE(rename_file((dir.path() / "from").string(), (dir.path() / "x").string()).is_ok());
}

}  // namespace
}  // namespace larkspire
