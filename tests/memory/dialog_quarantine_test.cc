// Counting failed narrations and moving a file aside on the third.
#include "memory/dialog_quarantine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dialog_tracker/dialog_format.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Each expected name keeps what comes before the first ".json" and adds "-error.json"; names
// without ".json" get "-error" appended. For example, "a.json.json" keeps "a" and becomes
// "a-error.json".
TEST(SetAsideName, Table) {
  struct Row {
    const char* name;
    const char* set_aside;
  };
  const Row rows[] = {
      {"1a2b-agent_1.json", "1a2b-agent_1-error.json"},
      {"notes", "notes-error"},
      {"a.json.json", "a-error.json"},  // cut at the first ".json"
      {"a.jsonl", "a-error.json"},      // ".json" anywhere in the name
      {"a.JSON", "a.JSON-error"},       // compared byte for byte
      {".json", "-error.json"},
  };
  for (const Row& row : rows) EXPECT_EQ(set_aside_name(row.name), row.set_aside) << row.name;
}

class QuarantineTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path().string() + "/" + name; }

  TempDir dir_;
  // index_ must stay declared after dir_. Members are built in declaration order, and index_ reads
  // dir_'s path when it is constructed.
  DialogIndex index_{dir_.path().string()};
  NarrationFailures failures_;
};

// The first two failures return false and change nothing on disk or in the index. The third
// renames the file, drops the index entry for (0x1a2b, 1) and resets the count to zero.
TEST_F(QuarantineTest, TheThirdFailureMovesTheFileAsideAndForgetsIt) {
  const std::string file = path("1a2b-agent_1.json");
  dir_.write_file("1a2b-agent_1.json", "dialog");
  index_.put_dialog_entry(0x1a2b, 1, DialogIndexEntry{file, 1, 5, 1});

  EXPECT_FALSE(failures_.quarantine_failure(file, index_));
  EXPECT_FALSE(failures_.quarantine_failure(file, index_));
  EXPECT_EQ(failures_.count(file), 2u);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(index_.find(0x1a2b, 1));

  // The count reaches three here, so this call performs the move and reports it by returning true.
  EXPECT_TRUE(failures_.quarantine_failure(file, index_));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(dir_.path() / "1a2b-agent_1-error.json"), "dialog");
  EXPECT_FALSE(index_.find(0x1a2b, 1));
  EXPECT_EQ(failures_.count(file), 0u);
  // Readers skip the new name.
  EXPECT_FALSE(is_dialog_file_name("1a2b-agent_1-error.json"));

  // A later file of the same name starts again from nothing.
  dir_.write_file("1a2b-agent_1.json", "newer");
  EXPECT_FALSE(failures_.quarantine_failure(file, index_));
  EXPECT_EQ(failures_.count(file), 1u);
}

TEST_F(QuarantineTest, ANameWithoutJsonGetsErrorAppended) {
  const std::string file = path("notes");
  dir_.write_file("notes", "n");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(failures_.quarantine_failure(file, index_));
  EXPECT_TRUE(failures_.quarantine_failure(file, index_));
  EXPECT_EQ(read_file(dir_.path() / "notes-error"), "n");
}

// The move replaces an earlier set-aside file of the same name instead of failing or keeping the
// old contents.
TEST_F(QuarantineTest, AnExistingSetAsideFileIsReplaced) {
  const std::string file = path("1a2b-agent_1.json");
  dir_.write_file("1a2b-agent_1.json", "new");
  dir_.write_file("1a2b-agent_1-error.json", "old");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(failures_.quarantine_failure(file, index_));
  EXPECT_TRUE(failures_.quarantine_failure(file, index_));
  EXPECT_EQ(read_file(dir_.path() / "1a2b-agent_1-error.json"), "new");
}

TEST_F(QuarantineTest, CountsArePerPathByComponentsAndPerProcess) {
  dir_.write_file("a-agent_1.json", "a");
  dir_.write_file("b-agent_1.json", "b");
  const std::string a = path("a-agent_1.json");
  // The doubled slash spells the same path differently. Counts are keyed by path components, so
  // both spellings reach one counter.
  const std::string a_spelt_otherwise = dir_.path().string() + "//a-agent_1.json";
  EXPECT_FALSE(failures_.quarantine_failure(a, index_));
  EXPECT_FALSE(failures_.quarantine_failure(path("b-agent_1.json"), index_));
  EXPECT_FALSE(failures_.quarantine_failure(path("b-agent_1.json"), index_));
  EXPECT_EQ(failures_.count(a), 1u);
  // The same file under another spelling shares the count.
  EXPECT_EQ(failures_.count(a_spelt_otherwise), 1u);
  // This call brings the shared count for a to two. The fresh counter below therefore shows that
  // no earlier failures carry over.
  EXPECT_FALSE(failures_.quarantine_failure(a_spelt_otherwise, index_));

  // Counts live in memory only: after a restart (fresh counts) a file that
  // failed twice needs three more failures.
  NarrationFailures after_restart;
  EXPECT_FALSE(after_restart.quarantine_failure(a, index_));
  EXPECT_FALSE(after_restart.quarantine_failure(a, index_));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(after_restart.quarantine_failure(a, index_));
  EXPECT_FALSE(fs::exists(a));
}

// With the file absent, the third failure's move fails, so the call returns false. The count stays
// at three and the index entry is kept. The threshold is therefore "three or more": the next
// failure, once the file exists, moves it.
TEST_F(QuarantineTest, AFailedMoveKeepsTheCountSoTheNextFailureTriesAgain) {
  const std::string file = path("1a2b-agent_1.json");  // not there yet
  index_.put_dialog_entry(0x1a2b, 1, DialogIndexEntry{file, 1, 5, 1});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(failures_.quarantine_failure(file, index_));
  EXPECT_EQ(failures_.count(file), 3u);
  EXPECT_TRUE(index_.find(0x1a2b, 1));
  dir_.write_file("1a2b-agent_1.json", "d");
  EXPECT_TRUE(failures_.quarantine_failure(file, index_));
  EXPECT_TRUE(fs::exists(dir_.path() / "1a2b-agent_1-error.json"));
  EXPECT_FALSE(index_.find(0x1a2b, 1));
}

// Without a usable last component, failures are still counted but no move is attempted. Here that
// means a final name that is not UTF-8, or a path ending in a slash. The count grows past three
// (four here) and the file stays in place.
TEST_F(QuarantineTest, PathsWithoutAUsableLastComponentStay) {
  const std::string not_utf8 = path("\xff-agent_1.json");
  dir_.write_file("\xff-agent_1.json", "d");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(failures_.quarantine_failure(not_utf8, index_));
  EXPECT_TRUE(fs::exists(not_utf8));
  EXPECT_EQ(failures_.count(not_utf8), 4u);
  const std::string no_name = dir_.path().string() + "/";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(failures_.quarantine_failure(no_name, index_));
}

}  // namespace
}  // namespace larkspire
