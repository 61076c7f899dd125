// Chat exchanges recorded as dialog files by the real server, through real
// requests to the fake upstream.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "e2e/server_fixture.h"
#include "support/fake_upstream.h"

namespace larkspire::testing {
namespace {

namespace fs = std::filesystem;

// Each message as the file holds it (keys in byte order), and as clients
// send it.
constexpr std::string_view U1_FILE = R"({"content": "Hi", "role": "user"})";
constexpr std::string_view U1 = R"({"role":"user","content":"Hi"})";
constexpr std::string_view U2 = R"({"role":"user","content":"How are you?"})";

class DialogE2eTest : public ServerFixture {
 protected:
  ::testing::AssertionResult start_server() {
    return start("[ai]\nllm_host = \"127.0.0.1\"\nllm_port = " + std::to_string(chat_.port()) +
                 "\nllm_response_timeout_secs = 5\n[ai-emotional]\nllm_host = \"127.0.0.1\"\n"
                 "llm_port = " +
                 std::to_string(FakeUpstream::refused_port()) + "\n");
  }

  fs::path dialogs() const { return dir_.path() / "data" / "dialogs"; }

  std::vector<std::string> dialog_names() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dialogs(), error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Sends one chat request with `messages` (a JSON array text) and reads
  // the whole answer; the upstream answers `answer`, streamed or not.
  void chat(std::string_view messages, std::string_view answer, bool stream = false,
            std::string_view extra_headers = "") {
    std::string body = "{\"model\": \"m\", ";
    if (stream) {
      body += "\"stream\": true, ";
      chat_.push(
          UpstreamReply::sse({std::string(answer.substr(0, 2)),
                              std::string(answer.substr(std::min<size_t>(2, answer.size())))}));
    } else {
      chat_.push(UpstreamReply::json(completion_json(answer)));
    }
    body += "\"messages\": " + std::string(messages) + "}";
    TestClient client(port_);
    ASSERT_TRUE(client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n" + std::string(extra_headers) +
                            "Connection: close\r\n\r\n" + body));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200);
  }

  // The file's text once it contains `part` (a streamed answer is recorded
  // after the stream has ended); empty after the time-out.
  std::string wait_for_text(const std::string& name, std::string_view part) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_file(dialogs() / name);
      if (text.find(part) != std::string::npos) return text;
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  static std::string created_at_of(const std::string& text) {
    const size_t start = text.find(": ") + 2;
    return text.substr(start, text.find(',') - start);
  }

  FakeUpstream chat_;
};

TEST_F(DialogE2eTest, AConversationIsRecordedContinuedAndKeptPerAgent) {
  ASSERT_TRUE(start_server());
  ASSERT_TRUE(fs::is_directory(dialogs()));
  chat("[" + std::string(U1) + "]", "Hello");
  const std::string name = "21637246b1fa9849-agent_1.json";
  ASSERT_EQ(dialog_names(), std::vector<std::string>{name});
  const std::string first = read_file(dialogs() / name);
  const std::string created_at = created_at_of(first);
  EXPECT_EQ(first, "{\"created_at\": " + created_at + ", \"messages\": [" + std::string(U1_FILE) +
                       R"(, {"content": "Hello", "role": "assistant"}], "turn_count": 1})");

  // Continued by a stream; the client echoes the answer with another text.
  chat("[" + std::string(U1) + R"(, {"role":"assistant","content":"Hello there"}, )" +
           std::string(U2) + "]",
       "Fine", true);
  const std::string second = wait_for_text(name, "Fine");
  EXPECT_EQ(second, "{\"created_at\": " + created_at + ", \"messages\": [" + std::string(U1_FILE) +
                        R"(, {"content": "Hello there", "role": "assistant"}, )"
                        R"({"content": "How are you?", "role": "user"}, )"
                        R"({"content": "Fine", "role": "assistant"}], "turn_count": 2})");

  // The same first message from agent 2 is another conversation.
  chat("[" + std::string(U1) + "]", "Hello", false, "X-Agent-Id: 2\r\n");
  EXPECT_EQ(dialog_names(), (std::vector<std::string>{name, "21637246b1fa9849-agent_2.json"}));

  // An answer of white space only is not recorded.
  chat(R"([{"role":"user","content":"Third"}])", " \n\t ");
  EXPECT_EQ(dialog_names().size(), 2u);
  EXPECT_FALSE(fs::exists(dialogs() / "600d907c080d4185-agent_1.json"));
}

TEST_F(DialogE2eTest, ARestartFindsTheFilesOnDiskButNotTheSetAsideOnes) {
  // Written before the start: a dialog without created_at, whose
  // modification time stands in, and a set-aside one.
  const fs::path undated = dir_.write_file(
      "data/dialogs/abc-agent_1.json",
      "{\"messages\": [" + std::string(U1) + R"(, {"role": "assistant", "content": "Hello"}]})");
  fs::last_write_time(undated, fs::file_time_type::clock::from_sys(
                                   std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  const std::string set_aside =
      R"({"created_at": 5, "messages": [{"content": "Skipped", "role": "user"}, )"
      R"({"content": "x", "role": "assistant"}], "turn_count": 1})";
  dir_.write_file("data/dialogs/def-agent_1-error.json", set_aside);
  ASSERT_TRUE(start_server());

  chat(
      "[" + std::string(U1) + R"(, {"role":"assistant","content":"Hi!"}, )" + std::string(U2) + "]",
      "Fine");
  EXPECT_EQ(read_file(undated),
            "{\"created_at\": 1600000000, \"messages\": [" + std::string(U1_FILE) +
                R"(, {"content": "Hi!", "role": "assistant"}, )"
                R"({"content": "How are you?", "role": "user"}, )"
                R"({"content": "Fine", "role": "assistant"}], "turn_count": 2})");

  // The set-aside conversation is not continued: a new file begins.
  chat(R"([{"role":"user","content":"Skipped"}, {"role":"assistant","content":"x"},
          {"role":"user","content":"Again"}])",
       "Sure");
  EXPECT_EQ(read_file(dialogs() / "def-agent_1-error.json"), set_aside);
  EXPECT_EQ(dialog_names(),
            (std::vector<std::string>{"4e63a87984d3077e-agent_1.json", "abc-agent_1.json",
                                      "def-agent_1-error.json"}));
}

TEST_F(DialogE2eTest, ConversationsSharingASystemPromptKeepTheirOwnFiles) {
  ASSERT_TRUE(start_server());
  const std::string system = R"({"role":"system","content":"Be kind."})";
  chat("[" + system + ", " + std::string(U1) + "]", "First answer");
  chat("[" + system + ", " + std::string(U2) + "]", "Second answer");
  ASSERT_EQ(dialog_names(), (std::vector<std::string>{"152065edcd95467d-agent_1.json",
                                                      "93dade31a2d839e0-agent_1.json"}));
  EXPECT_NE(read_file(dialogs() / "152065edcd95467d-agent_1.json").find("First answer"),
            std::string::npos);
  EXPECT_NE(read_file(dialogs() / "93dade31a2d839e0-agent_1.json").find("Second answer"),
            std::string::npos);

  // The directory removed while the server runs comes back with the next
  // exchange.
  fs::remove_all(dialogs());
  chat("[" + std::string(U1) + "]", "Hello");
  EXPECT_EQ(dialog_names(), std::vector<std::string>{"21637246b1fa9849-agent_1.json"});
}

}  // namespace
}  // namespace larkspire::testing
