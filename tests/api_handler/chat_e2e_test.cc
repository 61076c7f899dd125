// The real server binary between a client and the fake upstream.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <filesystem>

#include "e2e/server_fixture.h"
#include "support/fake_upstream.h"

namespace larkspire::testing {
namespace {

namespace fs = std::filesystem;

// The npm install argument. The install runs only when OPENAI_VERSION is missing from the
// installed package.json, so a later run reuses the packages already in the build tree.
constexpr std::string_view OPENAI_PACKAGE = "openai@6.9.1";
constexpr std::string_view OPENAI_VERSION = "\"version\": \"6.9.1\"";
// Together with starting the server, less than the test's time limit.
constexpr int NPM_INSTALL_LIMIT_SECS = 150;
// Passed to `timeout` for the node script, so a client that hangs ends with status 124 and its
// output instead of holding the test until it is killed.
constexpr int NODE_CLIENT_LIMIT_SECS = 90;

// The outcome of one shell command. exit_code stays -1 when popen fails or when the child did not
// exit normally, for example when a signal ended it.
struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and error
};

// Runs `command` through the shell with standard error merged into standard output, reads the pipe
// in 4 KiB pieces until EOF, then reaps the child. The call blocks until the command ends.
CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char piece[4096];
  while (size_t n = std::fread(piece, 1, sizeof piece, pipe)) result.output.append(piece, n);
  const int status = pclose(pipe);
  // pclose gives a wait status rather than the exit code. WEXITSTATUS means something only when
  // WIFEXITED holds, so a death by signal is reported as -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single-quotes a path for the shell, so build or source directories that contain spaces stay one
// argument.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Starts the real server through ServerFixture, with one FakeUpstream for the chat endpoint. Each
// test writes its config with endpoints(), calls start(), queues replies on chat_, and then talks
// to port_ through TestClient.
class ChatE2eTest : public ServerFixture {
 protected:
  // [ai] points at the chat fake, [ai-emotional] at the analysis fake (or
  // at a port where nothing listens).
  std::string endpoints(uint16_t analysis_port) const {
    // The [ai] section always points at chat_'s port with a 5 s response time-out. The
    // [ai-emotional] section gets analysis_port, which is refused_port() when a test needs no
    // analysis upstream.
    return "[ai]\nllm_host = \"127.0.0.1\"\nllm_port = " + std::to_string(chat_.port()) +
           "\nllm_response_timeout_secs = 5\n[ai-emotional]\nllm_host = \"127.0.0.1\"\n"
           "llm_port = " +
           std::to_string(analysis_port) + "\n";
  }

  // Builds a raw HTTP/1.1 POST. `extra` must be whole header lines, each ending in CRLF, because
  // it goes straight before the blank line. Content-Length is body.size() in bytes.
  std::string post(std::string_view body, std::string_view extra = "") const {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
  }

  // A fixture member, so its port is already known when endpoints() writes the config at the start
  // of each test.
  FakeUpstream chat_;
};

const std::string REQUEST = R"({"model": "m", "messages": [{"role": "user", "content": "Hi"}]})";
const std::string STREAM_REQUEST =
    R"({"model": "m", "stream": true, "messages": [{"role": "user", "content": "Hi"}]})";

TEST_F(ChatE2eTest, NonStreamingAnswerPassesThrough) {
  ASSERT_TRUE(start(endpoints(FakeUpstream::refused_port())));
  chat_.push(UpstreamReply::json(completion_json("Hello from upstream")));
  TestClient client(port_);
  ASSERT_TRUE(client.send(post(REQUEST, "X-Agent-Id: 7\r\n")));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Content-Type"), "application/json");
  // A kept-alive answer carries no Connection header, and the second request below relies on the
  // connection staying open.
  EXPECT_FALSE(response->header("Connection"));
  // The answer names the server's own model, not the "m" the client sent.
  EXPECT_NE(response->body.find("\"model\": \"local-agent-v1\""), std::string::npos);
  EXPECT_NE(response->body.find("\"content\": \"Hello from upstream\""), std::string::npos);
  // The forwarded request carries the sampling defaults.
  ASSERT_EQ(chat_.requests().size(), 1u);
  // This matches the forwarded request text as serialised, so the three sampling keys must appear
  // together and in this order.
  EXPECT_NE(chat_.requests()[0].find("\"temperature\": 0.6, \"top_k\": 20, \"top_p\": 0.7"),
            std::string::npos);
  EXPECT_TRUE(wait_for_log_line({"\"POST /v1/chat/completions HTTP/1.1\" 200 "}));
  // The connection stays for the next request.
  chat_.push(UpstreamReply::json(completion_json("again")));
  ASSERT_TRUE(client.send(post(REQUEST)));
  const auto second = client.read_response();
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("\"content\": \"again\""), std::string::npos);
}

TEST_F(ChatE2eTest, StreamIsRelayedAndTheConnectionClosed) {
  ASSERT_TRUE(start(endpoints(FakeUpstream::refused_port())));
  chat_.push(UpstreamReply::sse({"Hel", "lo"}));
  TestClient client(port_);
  ASSERT_TRUE(client.send(post(STREAM_REQUEST)));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  // The exact head of the stream. A streamed answer is always chunked and always announces that
  // the connection will close.
  EXPECT_EQ(response->head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(response->chunked_complete);
  EXPECT_NE(response->body.find("\"delta\":{\"content\":\"Hel\"}"), std::string::npos);
  EXPECT_NE(response->body.find("\"delta\":{\"content\":\"lo\"}"), std::string::npos);
  // The 14 bytes are "data: " (6), "[DONE]" (6) and two line feeds.
  EXPECT_EQ(response->body.substr(response->body.size() - 14), "data: [DONE]\n\n");
  // An empty result means the server closed after the final chunk and sent nothing more.
  EXPECT_EQ(client.read_until_close(), "");
  // The logged byte count for a stream is the token estimate times four. "Hel" and "lo" each count
  // 0 tokens, which gives 0.
  EXPECT_TRUE(wait_for_log_line({"\"POST /v1/chat/completions HTTP/1.1\" 200 0 "}));
}

TEST_F(ChatE2eTest, NonStreamAnswerToAStreamIsLogged502) {
  ASSERT_TRUE(start(endpoints(FakeUpstream::refused_port())));
  chat_.push(UpstreamReply::json(completion_json("not a stream")));
  TestClient client(port_);
  ASSERT_TRUE(client.send(post(STREAM_REQUEST)));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_FALSE(response->chunked_complete);  // the head and the priming event only
  // One chunk holds the priming event. The status line had already gone out as 200, so the 502
  // appears only in the access log.
  EXPECT_EQ(response->chunk_sizes.size(), 1u);
  EXPECT_TRUE(wait_for_log_line({"\"POST /v1/chat/completions HTTP/1.1\" 502 "}));
}

TEST_F(ChatE2eTest, InstructionMarkersSharingOneCloseAreForwardedAsSent) {
  // 1.2 MB: 200,000 "[INST]" and one "[/INST]" in one user message. Rebuilt
  // turn by turn this asked for over 100 GB and ended the process; the
  // message now goes to the upstream unchanged and the server stays up.
  // A long body deadline: the rule under test is not the deadline.
  ASSERT_TRUE(
      start(endpoints(FakeUpstream::refused_port()) + "[safety]\ntimeout_incoming_secs = 30\n"));
  std::string content;
  for (int i = 0; i < 200'000; ++i) content += "[INST]";
  content += "[/INST]";
  const std::string body =
      R"({"model": "m", "messages": [{"role": "user", "content": ")" + content + R"("}]})";
  chat_.push(UpstreamReply::json(completion_json("Answered")));
  // A 60 s client time-out, because the server takes a while to handle the 1.2 MB body.
  TestClient client(port_, 60s);
  ASSERT_TRUE(client.send(post(body)));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body.find("\"content\": \"Answered\""), std::string::npos);
  ASSERT_EQ(chat_.requests().size(), 1u);
  // After the system text that memory puts first, the user message as sent.
  EXPECT_NE(chat_.requests()[0].find(R"({"content": ")" + content + R"(", "role": "user"}])"),
            std::string::npos);
  // Still serving.
  chat_.push(UpstreamReply::json(completion_json("again")));
  ASSERT_TRUE(client.send(post(REQUEST)));
  const auto second = client.read_response();
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("\"content\": \"again\""), std::string::npos);
}

TEST_F(ChatE2eTest, OversizedBodyIsRefusedBeforeReading) {
  ASSERT_TRUE(start(endpoints(FakeUpstream::refused_port())));
  TestClient client(port_);
  // 16777217 is one byte over 16 MiB. Only a few body bytes are sent, so the 400 must come from
  // the declared length alone.
  ASSERT_TRUE(client.send(
      "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n{\"messages\": ["));
  const std::string body =
      "{\"error\": {\"message\": \"JSON Parse Error: Input document exceeds maximum allowed "
      "size\"}}";
  // The whole exchange is compared byte for byte up to the close: a refused oversized body answers
  // with Connection: close, and the server then closes the connection.
  EXPECT_EQ(client.read_until_close(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(wait_for_log_line({"\"POST /v1/chat/completions HTTP/1.1\" 400 "}));
  // The upstream never sees the request.
  EXPECT_EQ(chat_.requests().size(), 0u);
}

TEST_F(ChatE2eTest, StalledBodyGets408) {
  ASSERT_TRUE(start(endpoints(FakeUpstream::refused_port())));
  TestClient client(port_);
  // The request declares 100 body bytes but sends only one, so the server's body read fails with a
  // 408.
  ASSERT_TRUE(client.send("POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"));
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_line, "HTTP/1.1 408 Error Reading Body");
  EXPECT_EQ(response->body, expected_error_body(408, "Failed to read request body"));
  EXPECT_TRUE(wait_for_log_line({"\"POST /v1/chat/completions HTTP/1.1\" 408 0"}));
}

TEST_F(ChatE2eTest, AnalysisPoolConnectsAtStartUp) {
  FakeUpstream analysis;
  ASSERT_TRUE(start(endpoints(analysis.port())));
  // The analysis pool opens at least one connection during start-up, before any chat request
  // arrives.
  EXPECT_TRUE(analysis.wait_for_connections(1));
}

TEST_F(ChatE2eTest, AnalysisHostNameFailsTheStart) {
  // This start is expected to fail, so a free port is picked by hand.
  port_ = free_port();
  const std::string config =
      config_text(endpoints(1) + "[ai-emotional]\nllm_host = \"localhost\"\n");
  EXPECT_EQ(start_expecting_exit(config), 1);
  EXPECT_NE(server_->standard_output().find("Status: Startup FAILED.\n"), std::string::npos);
}

// The official OpenAI client, installed with npm into the build tree.
TEST_F(ChatE2eTest, OfficialOpenAiClient) {
  const fs::path prefix = fs::path(LARKSPIRE_BUILD_DIR) / "node_client";
  const fs::path installed = prefix / "node_modules" / "openai" / "package.json";
  // Installs only when the package.json already present does not show OPENAI_VERSION.
  if (read_file(installed).find(OPENAI_VERSION) == std::string::npos) {
    ASSERT_EQ(run_command("command -v npm").exit_code, 0)
        << "npm is not installed: this test needs Node.js 20 and npm to install " << OPENAI_PACKAGE;
    // Bounded well inside the test's own time limit (300 s), so that an
    // unreachable registry fails the test with this message instead of the
    // test being killed without one.
    const CommandResult install =
        run_command("timeout " + std::to_string(NPM_INSTALL_LIMIT_SECS) + " npm install --prefix " +
                    quoted(prefix) + " --no-save --no-audit --no-fund --loglevel=error " +
                    std::string(OPENAI_PACKAGE));
    // Exit code 124 is the one `timeout` uses when the limit ran out.
    ASSERT_EQ(install.exit_code, 0)
        << "npm install " << OPENAI_PACKAGE << " failed (124: timed out after "
        << NPM_INSTALL_LIMIT_SECS << " s):\n"
        << install.output;
    // Confirms that the install produced the expected version.
    ASSERT_NE(read_file(installed).find(OPENAI_VERSION), std::string::npos);
  }

  ASSERT_TRUE(start(endpoints(FakeUpstream::refused_port())));
  // Replies are handed out in order. The script's first call, a plain one, gets the JSON; its
  // second call, a streamed one, gets the events, which the check on requests()[1] confirms.
  chat_.push(UpstreamReply::json(completion_json("Hello from upstream")));
  chat_.push(UpstreamReply::sse({"Hel", "lo"}));
  const fs::path script = fs::path(LARKSPIRE_SOURCE_DIR) / "tests/api_handler/openai_client.mjs";
  // The script's arguments are the module directory, the server port and agent id 7.
  const CommandResult run =
      run_command("timeout " + std::to_string(NODE_CLIENT_LIMIT_SECS) + " node " + quoted(script) +
                  " " + quoted(prefix / "node_modules") + " " + std::to_string(port_) + " 7");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // completion_tokens of 4 is the 19 characters of "Hello from upstream" divided by four, rounded
  // down. The first stream piece is the empty priming event.
  EXPECT_EQ(run.output,
            "{\"model\":\"local-agent-v1\",\"object\":\"chat.completion\","
            "\"content\":\"Hello from upstream\",\"role\":\"assistant\",\"finish_reason\":\"stop\","
            "\"completion_tokens\":4,"
            "\"stream_models\":[\"local-agent-v1\",\"local-agent-v1\",\"local-agent-v1\"],"
            "\"stream_pieces\":[\"\",\"Hel\",\"lo\"],\"sent_agent_ids\":[\"7\",\"7\"]}\n");
  ASSERT_EQ(chat_.requests().size(), 2u);
  EXPECT_NE(chat_.requests()[1].find("\"stream\": true"), std::string::npos);
}

}  // namespace
}  // namespace larkspire::testing
