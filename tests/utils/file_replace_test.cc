// Directory listing, metadata and the durable whole-file replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "utils/file_io.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The content shrinks from long to short to empty, so any old bytes left behind would show up in
// the reads.
TEST(ReplaceFileDurably, CreatesOrReplacesTheWholeContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = (dir.path() / "f.json").string();
  ASSERT_TRUE(replace_file_durably(path, "a longer first content").is_ok());
  EXPECT_EQ(read_file(path), "a longer first content");
  ASSERT_TRUE(replace_file_durably(path, "short").is_ok());
  EXPECT_EQ(read_file(path), "short");
  ASSERT_TRUE(replace_file_durably(path, "").is_ok());
  EXPECT_EQ(read_file(path), "");
  Result<std::vector<std::string>> names = list_directory(dir.path().string());
  ASSERT_TRUE(names.is_ok());
  // The only entry is the target, so no temporary file outlives a replacement.
  EXPECT_EQ(*names, std::vector<std::string>{"f.json"});
}

TEST(ReplaceFileDurably, ConcurrentWritersNeverMixTheirContents) {
  TempDir dir;
  const std::string path = (dir.path() / "f.json").string();
  std::vector<std::string> contents;
  // The six contents differ in letter and in length (1000 to 6000 bytes), so any mix of two
  // writers' bytes cannot equal one of them.
  for (int i = 0; i < 6; ++i) contents.push_back(std::string(1000 * (i + 1), 'a' + i));
  std::vector<std::thread> writers;
  for (const std::string& content : contents) {
    writers.emplace_back([&path, &content] {
      // Each of the six writers replaces the file five times, so thirty replacements race on one
      // path.
      for (int round = 0; round < 5; ++round) ASSERT_TRUE(replace_file_durably(path, content));
    });
  }
  for (std::thread& writer : writers) writer.join();
  // The final file must match one writer's whole content exactly.
  EXPECT_NE(std::find(contents.begin(), contents.end(), read_file(path)), contents.end());
  // A single entry means no writer left a temporary file behind.
  EXPECT_EQ(list_directory(dir.path().string())->size(), 1u);
}

TEST(ReplaceFileDurably, AMissingDirectoryFailsWithTheSystemError) {
  TempDir dir;
  Status status = replace_file_durably((dir.path() / "absent" / "f").string(), "x");
  ASSERT_FALSE(status.is_ok());
  // The message is the system's text for a missing directory.
  EXPECT_EQ(status.message(), "No such file or directory");
}

// An accepted name is a non-empty target name, a dot, decimal digits, a dash, decimal digits and
// ".tmp". For example, "x.9-77.tmp" is accepted; "x.12.tmp" has no dash and "x.1-a.tmp" has a
// letter in place of a digit.
TEST(IsReplaceTempName, Table) {
  EXPECT_TRUE(is_replace_temp_name("1a-agent_1.json.123-0.tmp"));
  EXPECT_TRUE(is_replace_temp_name("x.9-77.tmp"));
  EXPECT_FALSE(is_replace_temp_name("notes.tmp"));
  EXPECT_FALSE(is_replace_temp_name(".1-2.tmp"));  // no target name
  EXPECT_FALSE(is_replace_temp_name("x.12.tmp"));
  EXPECT_FALSE(is_replace_temp_name("x.1-.tmp"));
  EXPECT_FALSE(is_replace_temp_name("x.-1.tmp"));
  EXPECT_FALSE(is_replace_temp_name("x.1-a.tmp"));
  EXPECT_FALSE(is_replace_temp_name("x.1-2.json"));
}

TEST(ListDirectoryAndMetadata, NamesWithoutDotsAndFollowedLinks) {
  TempDir dir;
  dir.write_file("a.txt", "12345");
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(dir.path() / "a.txt", dir.path() / "link.txt");
  Result<std::vector<std::string>> names = list_directory(dir.path().string());
  ASSERT_TRUE(names.is_ok());
  std::sort(names->begin(), names->end());
  // The names are sorted because the test does not depend on listing order. Neither "." nor ".."
  // appears.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "link.txt", "sub"}));

  Result<FileMetadata> link = file_metadata((dir.path() / "link.txt").string());
  ASSERT_TRUE(link.is_ok());
  // The metadata follows the link, so it reports a.txt's type and its 5 bytes.
  EXPECT_TRUE(link->is_regular);
  EXPECT_EQ(link->size, 5u);
  // The modification time is set to 1234567890 Unix seconds through the system clock, so
  // modified_unix_seconds must read back the same number.
  fs::last_write_time(dir.path() / "a.txt",
                      fs::file_time_type::clock::from_sys(
                          std::chrono::sys_seconds(std::chrono::seconds(1234567890))));
  EXPECT_EQ(file_metadata((dir.path() / "a.txt").string())->modified_unix_seconds, 1234567890);
  EXPECT_TRUE(file_metadata((dir.path() / "sub").string())->is_directory);
  EXPECT_EQ(file_metadata((dir.path() / "none").string()).error(), "No such file or directory");
  EXPECT_TRUE(path_exists((dir.path() / "sub").string()));
  EXPECT_FALSE(path_exists((dir.path() / "none").string()));
  EXPECT_FALSE(list_directory((dir.path() / "none").string()).is_ok());
  // Listing a regular file fails with the system's "Not a directory" text.
  EXPECT_EQ(list_directory((dir.path() / "a.txt").string()).error(), "Not a directory");

  // Only the link is removed, not its target, and a second removal of the same name fails.
  ASSERT_TRUE(remove_file((dir.path() / "link.txt").string()).is_ok());
  EXPECT_TRUE(fs::exists(dir.path() / "a.txt"));
  EXPECT_FALSE(remove_file((dir.path() / "link.txt").string()).is_ok());
}

}  // namespace
}  // namespace larkspire
