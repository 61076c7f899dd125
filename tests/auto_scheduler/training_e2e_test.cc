// Cognitive training inside the real server: dialogs recorded by chat
// requests become episodes, a habit and a thread summary at the first
// cycle, and the next chat request's system text shows them.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/server_fixture.h"
#include "json_parser/json_parser.h"
#include "memory/core_v3.h"
#include "support/fake_upstream.h"

namespace larkspire::testing {
namespace {

namespace fs = std::filesystem;

// What the scripted analysis model says. The three dialogs narrate to the
// same summary, so their episodes form one cluster, and their traces to one
// habit.
constexpr std::string_view SUMMARY =
    "Checked the proxy cache and settled caching rules for the proxy.";
constexpr std::string_view NARRATION =
    R"({"summary": "Checked the proxy cache and settled caching rules for the proxy.",
        "dominant_emotion_shift": "unsure to settled", "keys": ["proxy cache"],
        "valence": 30, "arousal": 90, "dominance": 140,
        "trace": "Checked proxy cache -> Settled caching rules"})";
constexpr std::string_view SENTENCE = "Proxy caching rules were established.";

// Returns the content of the first message, whatever its role, from the JSON body after the first
// blank line. It returns an empty string when there is no body, the JSON does not parse, there are
// no messages, or the content is not a string.
std::string prompt_of(const std::string& request) {
  const size_t body = request.find("\r\n\r\n");
  if (body == std::string::npos) return "";
  JsonParseResult parsed = json_parser::parse(std::string_view(request).substr(body + 4));
  if (!parsed) return "";
  const JsonValue* messages = parsed.value().get("messages");
  if (messages == nullptr || messages->size() == 0) return "";
  const JsonValue* content = messages->elements()[0].get("content");
  return content != nullptr && content->is_string() ? content->string_payload() : "";
}

// The system message of a chat request as the server forwarded it.
std::string system_text(const std::string& request) {
  // Parses the body like prompt_of, but returns the first message whose role is "system" and whose
  // content is a string. Messages without such content are skipped.
  const size_t body = request.find("\r\n\r\n");
  if (body == std::string::npos) return "";
  JsonParseResult parsed = json_parser::parse(std::string_view(request).substr(body + 4));
  if (!parsed) return "";
  const JsonValue* messages = parsed.value().get("messages");
  if (messages == nullptr) return "";
  for (const JsonValue& m : messages->elements()) {
    const JsonValue* role = m.get("role");
    const JsonValue* content = m.get("content");
    if (role != nullptr && role->as_string() == "system" && content != nullptr &&
        content->is_string()) {
      return content->string_payload();
    }
  }
  return "";
}

// Wraps the object text as the content of a chat completion, so each scripted analysis reply looks
// like an ordinary model answer.
UpstreamReply model_answer(std::string_view object_text) {
  return UpstreamReply::json(completion_json(object_text), Framing::kContentLength,
                             /*keep_alive=*/true);
}

// Decodes records back to back from the whole file. It stops at the first record that fails to
// parse, so a partly written tail is ignored.
std::vector<MemoryRecord> records_in(const fs::path& db) {
  const std::string bytes = read_file(db);
  std::vector<MemoryRecord> records;
  for (size_t pos = 0; pos < bytes.size();) {
    std::optional<ParsedRecord> parsed = parse_record(bytes, pos);
    if (!parsed) break;
    pos += parsed->length;
    records.push_back(std::move(parsed->record));
  }
  return records;
}

// With the error_code overloads, a missing directory or an error during iteration ends the count
// without throwing. A missing dir therefore counts as 0.
size_t files_in(const fs::path& dir) {
  std::error_code error;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    ++n;
  }
  return n;
}

// Checks the predicate before each deadline test and sleeps 100 ms between checks. It returns true
// as soon as the predicate holds.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class TrainingE2eTest : public ServerFixture {
 protected:
  void SetUp() override {
    // Replies are chosen by the prompt's wording. Integrator prompts get NARRATION, consolidator
    // prompts get SENTENCE, and anything else gets the query analysis of a chat request.
    analysis_.set_responder([](const std::string& request) -> std::optional<UpstreamReply> {
      const std::string prompt = prompt_of(request);
      if (prompt.find("narrative integrator") != std::string::npos) return model_answer(NARRATION);
      if (prompt.find("knowledge consolidator") != std::string::npos) {
        return model_answer("{\"summary\": \"" + std::string(SENTENCE) + "\"}");
      }
      // The query analysis of every chat request: the knowledge it needs.
      return model_answer("{\"keys\": [], \"summary\": \"" + std::string(SUMMARY) + "\"}");
    });
    chat_.set_default(UpstreamReply::json(completion_json("Noted.")));
  }

  // Chat goes to chat_ and emotional analysis to analysis_. The 30 s poll interval is what puts
  // the first training cycle 30 s after start.
  std::string config(bool training) const {
    return "[ai]\nllm_host = \"127.0.0.1\"\nllm_port = " + std::to_string(chat_.port()) +
           "\nllm_response_timeout_secs = 30\n[ai-emotional]\nllm_host = \"127.0.0.1\"\n"
           "llm_port = " +
           std::to_string(analysis_.port()) +
           "\nllm_response_timeout_secs = 30\n[cognitive-training]\nenable_cognitive_training = " +
           (training ? "true" : "false") + "\npoll_interval_secs = 30\n";
  }

  ::testing::AssertionResult chat(std::string_view user_text) {
    // The text is spliced in without escaping, so user_text must not contain quotes or
    // backslashes.
    const std::string body = R"({"model": "m", "messages": [{"role": "user", "content": ")" +
                             std::string(user_text) + R"("}]})";
    TestClient client(port_);
    if (!client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                     "application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nX-Agent-Id: 3\r\n\r\n" + body)) {
      return ::testing::AssertionFailure() << "send failed";
    }
    const std::optional<HttpResponse> response = client.read_response();
    if (!response || response->status != 200) {
      return ::testing::AssertionFailure() << "no 200 answer to " << user_text;
    }
    return ::testing::AssertionSuccess();
  }

  fs::path data() const { return dir_.path() / "data"; }

  FakeUpstream chat_;
  FakeUpstream analysis_;
};

TEST_F(TrainingE2eTest, RecordedDialogsBecomeMemoriesTheNextRequestSees) {
  // Three conversations are recorded by a server without training...
  ASSERT_TRUE(start(config(false)));
  ASSERT_TRUE(chat("How should the proxy cache responses?"));
  ASSERT_TRUE(chat("Which proxy cache rules apply to images?"));
  ASSERT_TRUE(chat("Should the proxy cache error pages?"));
  // Dialog files may appear after the HTTP answer. Waiting for all three before SIGTERM keeps the
  // second server from starting with fewer.
  ASSERT_TRUE(
      eventually([&] { return files_in(data() / "dialogs") == 3; }, std::chrono::seconds(30)));
  server_->send_signal(SIGTERM);
  // The test expects a graceful exit with code 0 on SIGTERM before the same data directory is
  // reused.
  ASSERT_EQ(server_->wait_exit(), 0);

  // ...and narrated by the next one at its first cycle, 30 s after start.
  ASSERT_TRUE(start(config(true)));
  // A ThreadSummary record shows the cycle has finished. The 200 s bound covers the 30 s wait plus
  // the analysis calls.
  ASSERT_TRUE(eventually(
      [&] {
        for (const MemoryRecord& r : records_in(data() / "main.db")) {
          if (r.kind == RecordKind::ThreadSummary) return true;
        }
        return false;
      },
      std::chrono::seconds(200)));
  // Training consumes the recorded dialogs and leaves none behind.
  EXPECT_EQ(files_in(data() / "dialogs"), 0u);

  std::vector<std::string> episodes;
  std::string summary_text;
  for (const MemoryRecord& r : records_in(data() / "main.db")) {
    EXPECT_EQ(r.agent_id, 3u);
    if (r.kind == RecordKind::Episode) episodes.push_back(r.text);
    if (r.kind == RecordKind::ThreadSummary) summary_text = r.text;
  }
  const std::string episode_text = std::string(SUMMARY) + " [shift: unsure to settled]";
  // One episode is expected per dialog. All three texts are identical because every narration
  // returns the same summary.
  EXPECT_EQ(episodes, std::vector<std::string>(3, episode_text));
  EXPECT_EQ(summary_text,
            std::string(SENTENCE) + " | Thread 'Общий опыт' | Episodes integrated: 3");
  EXPECT_GT(fs::file_size(data() / "habits.db"), 0u);

  // The next request's system text carries the memories and the habit.
  const size_t forwarded = chat_.requests().size();
  ASSERT_TRUE(chat("What are the proxy caching rules?"));
  ASSERT_EQ(chat_.requests().size(), forwarded + 1);
  const std::string system = system_text(chat_.requests().back());
  // Each memory is searched for after "] ", so the match must sit right after a bracketed prefix
  // and not inside other text.
  EXPECT_NE(system.find("] " + std::string(SENTENCE) + " | Thread 'Общий опыт'"), std::string::npos)
      << system;
  EXPECT_NE(system.find("] " + episode_text), std::string::npos) << system;
  // The habit built from the shared trace appears with its steps as a JSON-style array after a
  // label.
  EXPECT_NE(system.find("Шаги: [\"Checked proxy cache -> Settled caching rules\"]"),
            std::string::npos)
      << system;
}

}  // namespace
}  // namespace larkspire::testing
