// The file wrapper: modes, exact reads, writes, truncation and errors, and
// the sequential reader of regular files.
#include "utils/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace larkspire {
namespace {

using testing::read_file;
using testing::TempDir;

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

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
    Result<File> file = open_file(path, OpenMode::kWrite);
    ASSERT_TRUE(file.is_ok());
    ASSERT_TRUE(file->write_all_at(0, "hello world").is_ok());
    ASSERT_TRUE(file->sync_data().is_ok());
  }
  Result<File> again = open_file(path, OpenMode::kReadWrite);
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(*again->size(), 11u);
  std::string part;
  ASSERT_TRUE(again->read_exact_at(6, 5, &part).is_ok());
  EXPECT_EQ(part, "world");
  // Reading past the end is an error, not a short read.
  EXPECT_FALSE(again->read_exact_at(6, 6, &part).is_ok());
  EXPECT_EQ(*again->read_to_end(6), "world");
  ASSERT_TRUE(again->truncate(5).is_ok());
  ASSERT_TRUE(again->sync_data().is_ok());
  EXPECT_EQ(*read_whole_file(path), "hello");
  ASSERT_TRUE(again->write_all_at(5, "!").is_ok());
  EXPECT_TRUE(again->close().is_ok());
  EXPECT_FALSE(again->is_open());
  EXPECT_EQ(read_file(path), "hello!");
}

// The static file service's reader: only regular files, read in order, with
// the size they had when opened.
TEST(FileReader, ReadsARegularFileInOrderWithItsSizeWhenOpened) {
  TempDir dir;
  const std::string path = (dir.path() / "page.html").string();
  write_bytes(path, "abcdef");
  Result<FileReader> reader = FileReader::open(path);
  ASSERT_TRUE(reader.is_ok()) << reader.error();
  {
    Result<File> grow = open_file(path, OpenMode::kWrite);
    ASSERT_TRUE(grow.is_ok());
    ASSERT_TRUE(grow->write_all_at(6, "gh").is_ok());
  }
  EXPECT_EQ(reader->size(), 6u);
  char piece[4];
  EXPECT_EQ(*reader->read(piece, 4), 4u);
  EXPECT_EQ(std::string(piece, 4), "abcd");
  EXPECT_EQ(*reader->read(piece, 4), 4u);
  EXPECT_EQ(std::string(piece, 4), "efgh");
  EXPECT_EQ(*reader->read(piece, 4), 0u);
}

TEST(FileReader, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  EXPECT_EQ(FileReader::open(dir.path().string()).error(),
            "Failed to open file: not a regular file");
  // A FIFO with no writer would block an ordinary open for ever.
  const std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(FileReader::open(fifo).error(), "Failed to open file: not a regular file");
  EXPECT_EQ(FileReader::open((dir.path() / "absent").string()).error(),
            "Failed to open file: No such file or directory");
}

TEST(FileIo, DirectoriesAndRenames) {
  TempDir dir;
  const std::string nested = (dir.path() / "a" / "b" / "c").string();
  ASSERT_TRUE(create_directories(nested).is_ok());
  ASSERT_TRUE(create_directories(nested).is_ok());  // existing is fine
  EXPECT_TRUE(sync_directory(nested).is_ok());
  EXPECT_EQ(parent_directory(nested + "/main.db"), nested);
  EXPECT_EQ(parent_directory("main.db"), ".");

  write_bytes(dir.path() / "from", "new");
  write_bytes(dir.path() / "to", "old");
  ASSERT_TRUE(rename_file((dir.path() / "from").string(), (dir.path() / "to").string()).is_ok());
  EXPECT_EQ(read_file(dir.path() / "to"), "new");
  EXPECT_FALSE(rename_file((dir.path() / "from").string(), (dir.path() / "x").string()).is_ok());
}

// The lock that keeps a second process off a store: exclusive, refused
// rather than waited for, and harmless to the file it is taken on.
TEST(FileLock, IsExclusiveUntilReleasedAndLeavesTheFileAsItIs) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "main.db";
  write_bytes(path, "records");
  const auto written = std::filesystem::last_write_time(path);

  Result<std::optional<File>> first = try_lock_file(path.string());
  ASSERT_TRUE(first.is_ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  // Another open description, as another process has, is refused at once.
  Result<std::optional<File>> second = try_lock_file(path.string());
  ASSERT_TRUE(second.is_ok()) << second.error();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(read_file(path), "records");
  EXPECT_EQ(std::filesystem::last_write_time(path), written);

  first->reset();
  Result<std::optional<File>> after_release = try_lock_file(path.string());
  ASSERT_TRUE(after_release.is_ok());
  EXPECT_TRUE(after_release->has_value());

  // A missing file is created empty; a directory is no file to lock.
  Result<std::optional<File>> created = try_lock_file((dir.path() / "habits.db").string());
  ASSERT_TRUE(created.is_ok());
  EXPECT_TRUE(created->has_value());
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "habits.db"), 0u);
  Result<std::optional<File>> directory = try_lock_file(dir.path().string());
  ASSERT_FALSE(directory.is_ok());
  EXPECT_EQ(directory.error(), "Is a directory");
}

}  // namespace
}  // namespace larkspire
