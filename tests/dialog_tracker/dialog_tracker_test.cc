// Recording exchanges: the files written, continued and kept apart, and
// writes that fail half-way.
#include "dialog_tracker/dialog_tracker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "dialog_tracker/dialog_test_util.h"
#include "memory/fault_injection.h"
#include "support/temp_dir.h"
#include "utils/time_fmt.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::created_at_of;
using testing::file_names;
using testing::parse_messages;
using testing::read_file;
using testing::TempDir;

// Each test gets a fresh temporary directory and an index over it. dir_ is declared before index_,
// so it is constructed first and its path is ready when index_ is built from it.
class RecordExchangeTest : public ::testing::Test {
 protected:
  // Injected faults are cleared here as well, so a test that stops at a failed assertion does not
  // leave faults behind for the next test.
  ~RecordExchangeTest() override { testing::clear_faults(); }

  std::string dir() const { return dir_.path().string(); }
  std::string text_of(const std::string& name) const { return read_file(dir_.path() / name); }

  TempDir dir_;
  DialogIndex index_{dir_.path().string()};
};

TEST_F(RecordExchangeTest, FirstExchangeThenItsContinuationRewriteOneFile) {
  // Clock readings taken before and after the first exchange bound created_at, because its exact
  // value cannot be known in advance.
  const uint64_t before = wall_clock_unix_seconds();
  record_exchange(index_, parse_messages(R"([{"role": "user", "content": "Hi"}])"), 1, "Hello");
  // Named after the hash of [U1]; exact bytes.
  ASSERT_EQ(file_names(dir_.path()), std::vector<std::string>{"21637246b1fa9849-agent_1.json"});
  const std::string first = text_of("21637246b1fa9849-agent_1.json");
  const int64_t created_at = created_at_of(first);
  EXPECT_GE(created_at, static_cast<int64_t>(before));
  EXPECT_LE(created_at, static_cast<int64_t>(wall_clock_unix_seconds()));
  // stamp is the file's text up to the end of created_at. It is reused below to show that the
  // rewrite keeps the first creation time.
  const std::string stamp = "{\"created_at\": " + std::to_string(created_at);
  // Keys come out in byte order, content before role, even though the input gave role first.
  EXPECT_EQ(first, stamp + R"(, "messages": [{"content": "Hi", "role": "user"}, )"
                           R"({"content": "Hello", "role": "assistant"}], "turn_count": 1})");

  // The client echoes the answer with another text and adds U2.
  record_exchange(index_, parse_messages(R"([{"role": "user", "content": "Hi"},
                                     {"role": "assistant", "content": "Hello!!"},
                                     {"role": "user", "content": "How are you?"}])"),
                  1, "Fine");
  // The continuation rewrites the same file instead of adding one. The client's echoed "Hello!!"
  // replaces the recorded "Hello", and turn_count goes from 1 to 2.
  ASSERT_EQ(file_names(dir_.path()), std::vector<std::string>{"21637246b1fa9849-agent_1.json"});
  EXPECT_EQ(text_of("21637246b1fa9849-agent_1.json"),
            stamp + R"(, "messages": [{"content": "Hi", "role": "user"}, )"
                    R"({"content": "Hello!!", "role": "assistant"}, )"
                    R"({"content": "How are you?", "role": "user"}, )"
                    R"({"content": "Fine", "role": "assistant"}], "turn_count": 2})");
  // After the continuation, the entry is found under the new key with agent 1. It keeps the
  // original path and created_at, and a size of 1 shows that the old key's entry was replaced
  // rather than kept beside it.
  const auto entry = index_.find(0x6316c8c33ce88c, 1);  // hash of [U1, U2]
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, dir() + "/21637246b1fa9849-agent_1.json");
  EXPECT_EQ(entry->turn_count, 2u);
  EXPECT_EQ(entry->created_at, static_cast<uint64_t>(created_at));
  EXPECT_EQ(index_.size(), 1u);
}

TEST_F(RecordExchangeTest, AgentsAreKeptApart) {
  // The same first message from three agents must give three files that share the hash prefix.
  // 4095 checks that a multi-digit id appears in the name as plain decimal.
  for (uint32_t agent : {1u, 2u, 4095u}) {
    record_exchange(index_, parse_messages(R"([{"role": "user", "content": "Hi"}])"), agent, "A");
  }
  EXPECT_EQ(
      file_names(dir_.path()),
      (std::vector<std::string>{"21637246b1fa9849-agent_1.json", "21637246b1fa9849-agent_2.json",
                                "21637246b1fa9849-agent_4095.json"}));
}

TEST_F(RecordExchangeTest, BlankAnswersAndEmptyRequestsRecordNothing) {
  // All four count as blank, including the non-ASCII space characters.
  const char* const blank[] = {"", " ", "\n\t \r", "\xC2\xA0\xE3\x80\x80"};  // NBSP, ideographic
  for (const char* answer : blank) {
    record_exchange(index_, parse_messages(R"([{"role": "user", "content": "Hi"}])"), 1, answer);
  }
  // An empty message list records nothing, even with a real answer.
  record_exchange(index_, {}, 1, "an answer");
  EXPECT_TRUE(file_names(dir_.path()).empty());
  // The index stays empty as well, so no entry points at a file that was never written.
  EXPECT_EQ(index_.size(), 0u);
}

TEST_F(RecordExchangeTest, ConversationsSharingASystemPromptGetTheirOwnFiles) {
  const std::string system = R"({"role": "system", "content": "Be kind."})";
  // Both conversations open with the same system message, and only their user messages differ.
  record_exchange(index_, parse_messages("[" + system + R"(, {"role": "user", "content": "Hi"}])"),
                  1, "first");
  record_exchange(
      index_, parse_messages("[" + system + R"(, {"role": "user", "content": "How are you?"}])"), 1,
      "second");
  // The first is named after [S]; the second, finding that name taken,
  // after [S, U2].
  ASSERT_EQ(file_names(dir_.path()), (std::vector<std::string>{"152065edcd95467d-agent_1.json",
                                                               "93dade31a2d839e0-agent_1.json"}));
  // Each answer lands in its own file.
  EXPECT_NE(text_of("152065edcd95467d-agent_1.json").find("\"first\""), std::string::npos);
  EXPECT_NE(text_of("93dade31a2d839e0-agent_1.json").find("\"second\""), std::string::npos);
  // Both continue in their own file.
  record_exchange(index_,
                  parse_messages("[" + system +
                                 R"(, {"role": "user", "content": "How are you?"},
                                 {"role": "assistant", "content": "second"},
                                 {"role": "user", "content": "Good"}])"),
                  1, "third");
  // The third exchange continues the [S, U2] conversation. The file count stays at 2, and only
  // that file gains "third".
  EXPECT_EQ(file_names(dir_.path()).size(), 2u);
  EXPECT_NE(text_of("93dade31a2d839e0-agent_1.json").find("\"third\""), std::string::npos);
  EXPECT_EQ(text_of("152065edcd95467d-agent_1.json").find("\"third\""), std::string::npos);
}

TEST_F(RecordExchangeTest, ManyConcurrentConversationsWithOnePromptLoseNothing) {
  // Eight threads record at the same time with one system prompt and distinct user messages. They
  // all contend for the same first name, and the test requires one file per thread with every
  // answer present somewhere.
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      record_exchange(index_,
                      parse_messages(R"([{"role": "system", "content": "Be kind."},
                                         {"role": "user", "content": "q)" +
                                     std::to_string(i) + "\"}]"),
                      1, "answer " + std::to_string(i));
    });
  }
  // Joining before listing makes sure every write has finished.
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> names = file_names(dir_.path());
  ASSERT_EQ(names.size(), size_t{kThreads});
  std::string all;
  for (const std::string& name : names) all += text_of(name);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_NE(all.find("\"answer " + std::to_string(i) + "\""), std::string::npos) << i;
  }
}

TEST_F(RecordExchangeTest, AVanishedDirectoryIsCreatedAgain) {
  // A separate index over a nested path that does not exist yet. The exchange must create both
  // directory levels before writing.
  DialogIndex index((dir_.path() / "data" / "dialogs").string());
  record_exchange(index, parse_messages(R"([{"role": "user", "content": "Hi"}])"), 1, "Hello");
  EXPECT_EQ(file_names(dir_.path() / "data" / "dialogs"),
            std::vector<std::string>{"21637246b1fa9849-agent_1.json"});
}

// A write that fails part of the way (a full disk) leaves the earlier file
// as it was: the next exchange, or the consolidation, still reads it whole.
TEST_F(RecordExchangeTest, AWriteFailingHalfWayLeavesThePreviousFileIntact) {
  record_exchange(index_, parse_messages(R"([{"role": "user", "content": "Hi"}])"), 1, "Hello");
  const std::string name = "21637246b1fa9849-agent_1.json";
  const std::string before = text_of(name);
  const auto continuation = [] {
    return parse_messages(R"([{"role": "user", "content": "Hi"},
                              {"role": "assistant", "content": "Hello"},
                              {"role": "user", "content": "How are you?"}])");
  };

  // The fault targets the ".tmp" file, which the new text is written to before it replaces the
  // dialog file, so the real file is never touched in place.
  testing::fail_write(".tmp", 0, 20);  // 20 bytes reach the disk, then ENOSPC
  ::testing::internal::CaptureStderr();
  record_exchange(index_, continuation(), 1, "Fine");
  // The reported path is the final dialog file, not the temporary, followed by the system's error
  // text.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Write error " + dir() + "/" + name + ": No space left on device\n");
  EXPECT_EQ(text_of(name), before);
  // The partly written temporary is removed.
  EXPECT_EQ(file_names(dir_.path()), std::vector<std::string>{name});  // no temporary left

  // Flushing fails: the same.
  testing::fail_sync(".tmp");
  ::testing::internal::CaptureStderr();
  record_exchange(index_, continuation(), 1, "Fine");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Write error " + dir() + "/" + name + ": Input/output error\n");
  EXPECT_EQ(text_of(name), before);
  EXPECT_EQ(file_names(dir_.path()), std::vector<std::string>{name});
  // The faults are cleared so that the retry below can succeed.
  testing::clear_faults();

  // The entry was left alone, so the retried exchange still finds the file.
  record_exchange(index_, continuation(), 1, "Fine");
  EXPECT_EQ(file_names(dir_.path()), std::vector<std::string>{name});
  // A turn_count of 2 shows that the retry continued the original file rather than starting a new
  // conversation.
  EXPECT_NE(text_of(name).find("\"turn_count\": 2}"), std::string::npos);
}

TEST_F(RecordExchangeTest, AFailedFirstWriteFreesItsName) {
  // The very first write fails before any byte reaches the disk.
  testing::fail_write(".tmp", 0, 0);
  ::testing::internal::CaptureStderr();
  record_exchange(index_, parse_messages(R"([{"role": "user", "content": "Hi"}])"), 1, "Hello");
  (void)::testing::internal::GetCapturedStderr();
  // No file and no temporary is left behind.
  EXPECT_TRUE(file_names(dir_.path()).empty());
  // The retry lands on the same name, which shows the failed attempt did not keep that name
  // reserved.
  record_exchange(index_, parse_messages(R"([{"role": "user", "content": "Hi"}])"), 1, "Hello");
  EXPECT_EQ(file_names(dir_.path()), std::vector<std::string>{"21637246b1fa9849-agent_1.json"});
}

TEST(WriteDialogFile, ReplacesTheWholeFileAndReportsFailuresWithThePath) {
  TempDir dir;
  const std::string path = (dir.path() / "1a2b-agent_1.json").string();
  // The old content is longer than the new text, so any bytes left over from it would show up as
  // trailing x's.
  dir.write_file("1a2b-agent_1.json", std::string(5000, 'x'));  // longer than the new text
  JsonValue::ArrayStorage messages = parse_messages(R"([{"role": "user", "content": "U"}])");
  // For a lone user message turn_count is 0, while a user and assistant pair gave 1 in the tests
  // above.
  ASSERT_TRUE(write_dialog_file(path, messages, 42).is_ok());
  EXPECT_EQ(
      read_file(path),
      R"({"created_at": 42, "messages": [{"content": "U", "role": "user"}], "turn_count": 0})");

  // A directory where the file should be: the rename fails.
  const std::string blocked = (dir.path() / "blocked.json").string();
  // A non-empty directory sits at the target path, so the final replace onto it fails.
  fs::create_directories(fs::path(blocked) / "inside");
  Status failed = write_dialog_file(blocked, messages, 42);
  ASSERT_FALSE(failed.is_ok());
  // The failure message carries the target path and the system's error text.
  EXPECT_EQ(failed.message(), "Write error " + blocked + ": Is a directory");
  // Only the two original names remain, so no temporary is left behind.
  EXPECT_EQ(file_names(dir.path()),
            (std::vector<std::string>{"1a2b-agent_1.json", "blocked.json"}));
}

}  // namespace
}  // namespace larkspire
