// DialogIndex: finding a conversation's file, naming new ones, re-keying
// after writes and the rebuild from disk.
#include "dialog_tracker/dialog_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "dialog_tracker/dialog_format.h"
#include "dialog_tracker/dialog_test_util.h"
#include "support/temp_dir.h"
#include "utils/time_fmt.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::file_names;
using testing::parse_messages;
using testing::TempDir;

// Hashes of the test's messages, computed independently (FNV-1a 64 of each
// message's JSON text and 0x1F).
constexpr uint64_t HASH_U1 = 0x21637246b1fa9849;    // [{"content": "Hi", "role": "user"}]
constexpr uint64_t HASH_U1_U2 = 0x6316c8c33ce88c;   // ... and "How are you?"
constexpr uint64_t HASH_S = 0x152065edcd95467d;     // [{"content": "Be kind.", "role": "system"}]
constexpr uint64_t HASH_S_U1 = 0xded504c0ed6b5ff1;  // [S, U1]
constexpr uint64_t HASH_S_U2 = 0x93dade31a2d839e0;  // [S, U2]

const char* const U1 = R"({"role": "user", "content": "Hi"})";
const char* const U2 = R"({"role": "user", "content": "How are you?"})";
const char* const S = R"({"role": "system", "content": "Be kind."})";
const char* const A = R"({"role": "assistant", "content": "Hello"})";

JsonValue::ArrayStorage list(std::initializer_list<const char*> items) {
  std::string text = "[";
  for (const char* item : items) {
    if (text.size() > 1) text += ", ";
    text += item;
  }
  return parse_messages(text + "]");
}

class DialogIndexTest : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path().string(); }
  std::string path_of(uint64_t hash, uint32_t agent) const {
    return dialog_file_path(dir(), hash, agent);
  }
  void touch(const std::string& path, const std::string& content = "{}") const {
    dir_.write_file(fs::path(path).filename().string(), content);
  }

  TempDir dir_;
  DialogIndex index_{dir_.path().string()};
};

TEST_F(DialogIndexTest, LookupHashIsThatOfTheMessagesBeforeTheNewestNonAssistantOne) {
  struct Row {
    JsonValue::ArrayStorage messages;
    uint64_t named_after;
  };
  Row rows[] = {
      {list({U1}), HASH_U1},                            // one message is its own prefix
      {list({U1, A, U2}), HASH_U1},                     // a continued conversation
      {list({U1, U2, A}), HASH_U1},                     // trailing answers do not count
      {list({S, U1}), HASH_S},      {list({A, A}), 0},  // nothing but answers: hash 0
  };
  for (Row& row : rows) {
    DialogIndex index(dir());
    EXPECT_EQ(index.resolve_dialog_path(row.messages, 1), path_of(row.named_after, 1));
  }
}

TEST_F(DialogIndexTest, NewFileIsEnteredUnderItsNameHashWithTurnCountZero) {
  const uint64_t before = wall_clock_unix_seconds();
  EXPECT_EQ(index_.resolve_dialog_path(list({U1}), 3), path_of(HASH_U1, 3));
  const auto entry = index_.find(HASH_U1, 3);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, path_of(HASH_U1, 3));
  EXPECT_EQ(entry->turn_count, 0u);
  EXPECT_EQ(entry->agent_id, 3u);
  EXPECT_GE(entry->created_at, before);
  EXPECT_LE(entry->created_at, wall_clock_unix_seconds());
  EXPECT_EQ(index_.dialog_created_at(path_of(HASH_U1, 3)), entry->created_at);
}

TEST_F(DialogIndexTest, ARegisteredFileIsFoundByItsContinuation) {
  const std::string path = index_.resolve_dialog_path(list({U1}), 1);
  touch(path);
  ASSERT_TRUE(index_.register_dialog(list({U1, A}), path, 1, 100).is_ok());
  // The content [U1, A] hashes like [U1]: the same key, now with a turn.
  EXPECT_EQ(index_.find(HASH_U1, 1)->turn_count, 1u);
  EXPECT_EQ(index_.size(), 1u);

  ASSERT_TRUE(index_.register_dialog(list({U1, A, U2, A}), path, 2, 100).is_ok());
  const auto entry = index_.find(HASH_U1_U2, 1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, path);
  EXPECT_EQ(entry->turn_count, 2u);
  EXPECT_EQ(entry->created_at, 100u);
  EXPECT_EQ(index_.size(), 1u);
  // The next request [U1, A, U2, A', U3] looks up [U1, U2] and finds it; an
  // answer echoed with another text changes nothing.
  const char* const other_answer = R"({"role": "assistant", "content": "Hi yourself"})";
  const char* const u3 = R"({"role": "user", "content": "Bye"})";
  EXPECT_EQ(index_.resolve_dialog_path(list({U1, other_answer, U2, other_answer, u3}), 1), path);
  // Another agent has its own files.
  EXPECT_EQ(index_.resolve_dialog_path(list({U1, A, U2, A, u3}), 2),
            dialog_file_path(dir(), HASH_U1_U2, 2));
}

TEST_F(DialogIndexTest, RegisterReportsAHashConflictAndLeavesTheNewerFileOut) {
  const std::string first = path_of(0x1, 1);
  const std::string second = path_of(0x2, 1);
  ASSERT_TRUE(index_.register_dialog(list({U1, A}), first, 1, 5).is_ok());
  Status conflict = index_.register_dialog(list({U1, A}), second, 1, 6);
  ASSERT_FALSE(conflict.is_ok());
  EXPECT_EQ(conflict.message(), "Hash conflict: 21637246b1fa9849 already mapped to " + first);
  EXPECT_EQ(index_.find(HASH_U1, 1)->path, first);
  EXPECT_EQ(index_.size(), 1u);
  // The agent comes from the file name, not from anything else.
  ASSERT_TRUE(index_.register_dialog(list({U1, A}), path_of(0x3, 9), 1, 7).is_ok());
  EXPECT_EQ(index_.find(HASH_U1, 9)->agent_id, 9u);
}

TEST_F(DialogIndexTest, AnEntryWhoseFileIsGoneIsForgottenAndANewFileNamed) {
  // A file registered under [U1] was consumed: its entries go, components
  // compared ("//" is one separator).
  const std::string consumed = path_of(0xdead, 1);
  index_.put_dialog_entry(HASH_U1, 1, DialogIndexEntry{consumed, 1, 5, 1});
  index_.put_dialog_entry(0x77, 1, DialogIndexEntry{dir() + "//" + "dead-agent_1.json", 1, 5, 1});
  EXPECT_EQ(index_.resolve_dialog_path(list({U1, A, U2}), 1), path_of(HASH_U1, 1));
  EXPECT_FALSE(index_.find(0x77, 1));
  EXPECT_FALSE(index_.dialog_created_at(consumed));
  EXPECT_EQ(index_.size(), 1u);
}

// Two conversations that begin with the same system prompt: the second
// must not take the file of the first, which holds another conversation.
TEST_F(DialogIndexTest, ANameTakenOnDiskGivesTheHashOfAllMessages) {
  const std::string first = index_.resolve_dialog_path(list({S, U1}), 1);
  EXPECT_EQ(first, path_of(HASH_S, 1));
  touch(first);
  ASSERT_TRUE(index_.register_dialog(list({S, U1, A}), first, 1, 5).is_ok());

  const std::string second = index_.resolve_dialog_path(list({S, U2}), 1);
  EXPECT_EQ(second, path_of(HASH_S_U2, 1));
  EXPECT_EQ(index_.find(HASH_S_U2, 1)->path, second);
  touch(second);
  ASSERT_TRUE(index_.register_dialog(list({S, U2, A}), second, 1, 5).is_ok());
  // Each continues in its own file.
  EXPECT_EQ(index_.resolve_dialog_path(list({S, U1, A, U2}), 1), first);
  EXPECT_EQ(index_.resolve_dialog_path(list({S, U2, A, U1}), 1), second);
}

TEST_F(DialogIndexTest, WhenTheFullHashNameIsTakenTooTheNextFreeValueIsUsed) {
  touch(path_of(HASH_S, 1));
  touch(path_of(HASH_S_U1, 1));
  touch(path_of(HASH_S_U1 + 1, 1));
  EXPECT_EQ(index_.resolve_dialog_path(list({S, U1}), 1), path_of(HASH_S_U1 + 2, 1));
  EXPECT_EQ(index_.find(HASH_S_U1 + 2, 1)->path, path_of(HASH_S_U1 + 2, 1));
}

TEST_F(DialogIndexTest, AOneMessageConversationDoesNotOverwriteAContinuedOne) {
  // [U1] was recorded and continued to [U1, U2]: its file keeps the name of
  // [U1] but is entered under [U1, U2]. A new conversation starting with U1
  // alone gets another name.
  const std::string continued = path_of(HASH_U1, 1);
  touch(continued);
  ASSERT_TRUE(index_.register_dialog(list({U1, A, U2, A}), continued, 2, 5).is_ok());
  EXPECT_EQ(index_.resolve_dialog_path(list({U1}), 1), path_of(HASH_U1 + 1, 1));
}

TEST_F(DialogIndexTest, ANewFileBeingWrittenIsNotGivenToAnotherConversation) {
  // Nothing reaches the disk between the two lookups: the first name is
  // still reserved, for a conversation the second only shares a prefix with.
  const std::string first = index_.resolve_dialog_path(list({S, U1}), 1);
  const std::string second = index_.resolve_dialog_path(list({S, U2}), 1);
  EXPECT_EQ(first, path_of(HASH_S, 1));
  EXPECT_EQ(second, path_of(HASH_S_U2, 1));
  // Written (renamed into place) but not yet registered: still reserved.
  touch(first);
  EXPECT_EQ(index_.resolve_dialog_path(list({S, U2}), 1), path_of(HASH_S_U2 + 1, 1));
  // Once abandoned (its write failed) the name is free again.
  index_.abandon_new_file(second);
  EXPECT_EQ(index_.resolve_dialog_path(list({S, U2}), 1), second);
}

TEST_F(DialogIndexTest, ConcurrentNewConversationsWithOnePrefixGetDistinctNames) {
  constexpr int kThreads = 8;
  std::vector<std::string> paths(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string user =
          R"({"role": "user", "content": "question )" + std::to_string(i) + "\"}";
      paths[i] = index_.resolve_dialog_path(list({S, user.c_str()}), 1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), size_t{kThreads});
}

TEST_F(DialogIndexTest, ForgetMatchesByteForByteAndPutReplaces) {
  index_.put_dialog_entry(1, 1, DialogIndexEntry{"./d/a.json", 1, 1, 1});
  index_.put_dialog_entry(2, 1, DialogIndexEntry{"./d/a.json", 1, 1, 1});
  index_.put_dialog_entry(3, 1, DialogIndexEntry{"./d//a.json", 1, 1, 1});
  index_.put_dialog_entry(3, 2, DialogIndexEntry{"./d/b.json", 1, 1, 2});
  index_.put_dialog_entry(3, 2, DialogIndexEntry{"./d/c.json", 4, 9, 2});
  EXPECT_EQ(index_.size(), 4u);
  EXPECT_EQ(index_.find(3, 2)->path, "./d/c.json");
  EXPECT_EQ(index_.find(3, 2)->turn_count, 4u);
  index_.forget_dialog_path("./d/a.json");
  EXPECT_FALSE(index_.find(1, 1));
  EXPECT_FALSE(index_.find(2, 1));
  EXPECT_TRUE(index_.find(3, 1));  // another spelling is another text
  // dialog_created_at compares components.
  EXPECT_EQ(index_.dialog_created_at("./d/c.json"), 9u);
  EXPECT_EQ(index_.dialog_created_at("./d//c.json"), 9u);
  EXPECT_FALSE(index_.dialog_created_at("./d/cc.json"));
}

TEST_F(DialogIndexTest, LoadRebuildsFromTheFilesOnDisk) {
  const std::string u1_a = R"({"created_at": 1700000000, "messages": [)" + std::string(U1) + ", " +
                           A + R"(], "turn_count": 1})";
  dir_.write_file("aaa-agent_4.json", u1_a);
  // No created_at: the modification time stands in.
  const fs::path undated = dir_.write_file(
      "bbb-agent_1.json", "{\"messages\": [" + std::string(U1) + ", " + A + ", " + U2 + "]}");
  fs::last_write_time(undated, fs::file_time_type::clock::from_sys(
                                   std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  // A created_at that is not an Integer, or is negative: likewise.
  const fs::path odd = dir_.write_file(
      "ccc-agent_2.json", "{\"created_at\": -4, \"messages\": [" + std::string(U1) + "]}");
  fs::last_write_time(odd, fs::file_time_type::clock::from_sys(
                               std::chrono::sys_seconds(std::chrono::seconds(1500000000))));
  // Never indexed: set aside, another extension, no or empty messages, not
  // JSON, not an object, a directory.
  dir_.write_file("ddd-agent_1-error.json", u1_a);
  dir_.write_file("eee-agent_5.txt", u1_a);
  dir_.write_file("fff-agent_5.json", R"({"messages": []})");
  dir_.write_file("ggg-agent_5.json", R"({"messages": {"a": 1}})");
  dir_.write_file("hhh-agent_5.json", R"({"messages": )");
  dir_.write_file("iii-agent_5.json", "[" + std::string(U1) + "]");
  fs::create_directory(dir_.path() / "jjj-agent_5.json");
  // A temporary file of an interrupted write goes; others stay.
  dir_.write_file("aaa-agent_4.json.123-4.tmp", "{\"crea");
  dir_.write_file("notes.tmp", "x");

  index_.load_dialog_index();
  EXPECT_EQ(index_.size(), 3u);
  const auto dated = index_.find(HASH_U1, 4);
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->path, dir() + "/aaa-agent_4.json");
  EXPECT_EQ(dated->turn_count, 1u);
  EXPECT_EQ(dated->created_at, 1700000000u);
  EXPECT_EQ(dated->agent_id, 4u);
  const auto from_mtime = index_.find(HASH_U1_U2, 1);
  ASSERT_TRUE(from_mtime);
  EXPECT_EQ(from_mtime->path, dir() + "/bbb-agent_1.json");
  EXPECT_EQ(from_mtime->turn_count, 1u);  // 3 messages / 2
  EXPECT_EQ(from_mtime->created_at, 1600000000u);
  EXPECT_EQ(index_.find(HASH_U1, 2)->created_at, 1500000000u);
  EXPECT_EQ(index_.find(HASH_U1, 2)->turn_count, 0u);

  const std::vector<std::string> left = file_names(dir_.path());
  EXPECT_EQ(std::count(left.begin(), left.end(), "aaa-agent_4.json.123-4.tmp"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "notes.tmp"), 1);
  EXPECT_EQ(left.size(), 11u);  // nothing else touched
}

TEST(DialogIndexLoad, AMissingDirectoryLeavesTheIndexEmpty) {
  TempDir dir;
  DialogIndex index((dir.path() / "absent").string());
  index.load_dialog_index();
  EXPECT_EQ(index.size(), 0u);
}

}  // namespace
}  // namespace larkspire
