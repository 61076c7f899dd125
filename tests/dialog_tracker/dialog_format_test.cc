// Dialog file names, the agent id rule, the conversation hash and the exact
// file text.
#include "dialog_tracker/dialog_format.h"

#include <gtest/gtest.h>

#include "dialog_tracker/dialog_test_util.h"

namespace larkspire {
namespace {

using testing::message;
using testing::parse_messages;

TEST(Fnv1a64, PublishedTestVectors) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325u);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8u);
  // Feeding in pieces gives the hash of the whole.
  EXPECT_EQ(fnv1a_64("bar", fnv1a_64("foo")), 0x85944171f73967e8u);
}

TEST(DialogHash, IsFnvOfEachNonAssistantMessageTextAndAUnitSeparator) {
  // FNV-1a 64 of the bytes {"content": "Hi", "role": "user"} 1F, computed
  // independently.
  JsonValue::ArrayStorage one = parse_messages(R"([{"role": "user", "content": "Hi"}])");
  EXPECT_EQ(dialog_hash(one), 0x21637246b1fa9849u);
  // ... of both user messages, each followed by 1F; the answer between them
  // is left out, whatever its text.
  JsonValue::ArrayStorage two = parse_messages(
      R"([{"content": "Hi", "role": "user"}, {"role": "assistant", "content": "whatever"},
          {"role": "user", "content": "How are you?"}])");
  EXPECT_EQ(dialog_hash(two), 0x6316c8c33ce88cu);
  EXPECT_EQ(dialog_hash({}), FNV1A_64_OFFSET_BASIS);
}

TEST(DialogHash, KeepsEverythingThatIsNotAnAssistantObject) {
  const uint64_t empty = dialog_hash({});
  // Each row is one list that must hash differently from the empty list:
  // only objects whose "role" is exactly the String "assistant" drop out.
  const char* kept[] = {
      R"([5])",                                      // not an object
      R"([{"content": "x"}])",                       // no role
      R"([{"role": "Assistant", "content": "x"}])",  // role compared byte for byte
      R"([{"role": ["assistant"]}])",                // role not a String
      R"([null])",
  };
  for (const char* row : kept) {
    EXPECT_NE(dialog_hash(parse_messages(row)), empty) << row;
  }
  EXPECT_EQ(dialog_hash(parse_messages(R"([{"role": "assistant", "content": "x"}, {"role":
            "assistant"}])")),
            empty);
}

TEST(DialogHash, DependsOnContentNotOnKeyOrderOrSpacing) {
  EXPECT_EQ(dialog_hash(parse_messages(R"([{"role":"user","content":"Hi"}])")),
            dialog_hash(parse_messages(R"([ { "content" : "Hi" , "role" : "user" } ])")));
  EXPECT_NE(dialog_hash(parse_messages(R"([{"role":"user","content":"Hi"}])")),
            dialog_hash(parse_messages(R"([{"role":"user","content":"Hi "}])")));
  // The separator keeps message boundaries apart.
  EXPECT_NE(dialog_hash(parse_messages(R"(["ab", "c"])")),
            dialog_hash(parse_messages(R"(["a", "bc"])")));
}

TEST(DialogFileName, LowercaseHexWithoutLeadingZerosThenAgent) {
  EXPECT_EQ(dialog_file_name(0x1a2b, 1), "1a2b-agent_1.json");
  EXPECT_EQ(dialog_file_name(0x6316c8c33ce88c, 7), "6316c8c33ce88c-agent_7.json");
  EXPECT_EQ(dialog_file_name(0, 3), "0-agent_3.json");
  EXPECT_EQ(dialog_file_name(0xFFFFFFFFFFFFFFFFu, 4095), "ffffffffffffffff-agent_4095.json");
  EXPECT_EQ(dialog_file_path("./data/dialogs", 0xABC, 2), "./data/dialogs/abc-agent_2.json");
}

TEST(AgentIdFromFileName, Table) {
  struct Row {
    const char* name;
    uint32_t agent_id;
  };
  const Row rows[] = {
      {"1a2b-agent_7.json", 7},
      {"./data/dialogs/1a2b-agent_9.json", 9},  // the last component counts
      {"x-agent_+5.json", 5},                   // optional plus
      {"x-agent_0.json", 0},                    // no range check beyond 32 bits
      {"x-agent_4294967295.json", 4294967295u},
      {"x-agent_4294967296.json", 1},  // overflow
      {"x-agent_.json", 1},            // nothing after the marker
      {"x-agent_7a.json", 1},          // not all digits
      {"x-agent_-7.json", 1},
      {"1a2b.json", 1},                // no marker
      {"x-agent_2-agent_3.json", 1},   // everything after the first marker
      {"1a2b-agent_1-error.json", 1},  // a set-aside name
      {"x-agent_12", 12},              // no extension: the stem is the name
      {"x-agent_3.txt.json", 1},       // only the last extension goes
      {".json", 1},                    // a leading dot only: the stem keeps it
      {"", 1},
  };
  for (const Row& row : rows)
    EXPECT_EQ(agent_id_from_file_name(row.name), row.agent_id) << row.name;
}

TEST(IsDialogFileName, Table) {
  EXPECT_TRUE(is_dialog_file_name("1a2b-agent_1.json"));
  EXPECT_TRUE(is_dialog_file_name("anything.json"));
  EXPECT_FALSE(is_dialog_file_name("1a2b-agent_1-error.json"));
  EXPECT_FALSE(is_dialog_file_name("a-error.json.json"));  // the marker anywhere
  EXPECT_FALSE(is_dialog_file_name("1a2b-agent_1.JSON"));
  EXPECT_FALSE(is_dialog_file_name("1a2b-agent_1.json.tmp"));
  EXPECT_FALSE(is_dialog_file_name("notes"));
  EXPECT_FALSE(is_dialog_file_name(".json"));
}

TEST(DialogFileText, ExactBytesOfAFirstExchange) {
  JsonValue::ArrayStorage messages;
  messages.push_back(message("user", "Hi \"there\"\n"));
  messages.push_back(message("assistant", "Hello, é/\t!"));
  EXPECT_EQ(dialog_file_text(messages, 1700000000),
            "{\"created_at\": 1700000000, \"messages\": [{\"content\": \"Hi \\\"there\\\"\\n\", "
            "\"role\": \"user\"}, {\"content\": \"Hello, \xC3\xA9/\\t!\", \"role\": "
            "\"assistant\"}], \"turn_count\": 1}");
}

TEST(DialogFileText, MessagesStayAsReceivedAndTurnsRoundDown) {
  JsonValue::ArrayStorage messages = parse_messages(
      R"([{"role": "system", "content": "S", "name": "x", "extra": [1, 2.5, null]}, 7,
          {"role": "user", "content": [{"type": "text", "text": "U"}]}])");
  EXPECT_EQ(dialog_file_text(messages, 0),
            R"({"created_at": 0, "messages": [{"content": "S", "extra": [1, 2.5, null], )"
            R"("name": "x", "role": "system"}, 7, {"content": [{"text": "U", "type": "text"}], )"
            R"("role": "user"}], "turn_count": 1})");
}

}  // namespace
}  // namespace larkspire
