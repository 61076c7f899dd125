// The chat endpoint on one end of a socket pair, the fake upstream on the
// other side of it.
#include "api_handler/chat_endpoint.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "api_handler/chat_texts.h"
#include "api_handler/upstream_limits.h"
#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"
#include "support/fake_upstream.h"
#include "web/socket_pair.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using testing::completion_json;
using testing::FakeUpstream;
using testing::SseOptions;
using testing::UpstreamReply;
using Clock = std::chrono::steady_clock;

// What the memory steps were asked to do.
struct MemoryCalls {
  // assembled counts calls of the context step. query and agent_id keep the arguments of the last
  // call.
  int assembled = 0;
  std::string query;
  uint32_t agent_id = 0;
  // recorded counts exchanges handed to the record step. Tests expect 0 whenever the upstream
  // failed.
  int recorded = 0;
  std::string recorded_messages;
  std::string recorded_answer;
};

// Memory steps that note their calls; the context they return is put into
// the request so the forwarded body shows the order of the steps.
ChatMemory noting_memory(MemoryCalls* calls) {
  // The three steps, in the order of the ChatMemory fields, are: build a context from the query,
  // apply that context to the request, and record the exchange. Only the memories text reaches the
  // request, as "x_memory".
  return ChatMemory{
      [calls](std::string_view query, uint32_t agent_id, const LlmEndpointSettings&) {
        ++calls->assembled;
        calls->query = std::string(query);
        calls->agent_id = agent_id;
        return MemoryContext{"memory line", "habit line\n"};
      },
      [](JsonValue& request, const MemoryContext& context, uint32_t) {
        request.insert("x_memory", JsonValue::string(context.memories));
        // Sampling defaults come after this step: a value set here wins.
        request.insert("top_k", JsonValue::integer(99));
      },
      [calls](JsonValue::ArrayStorage messages, uint32_t, std::string_view answer) {
        ++calls->recorded;
        // The messages are kept as JSON text, so tests can search them for what was dropped or
        // kept.
        calls->recorded_messages = to_json_text(JsonValue::array(std::move(messages)));
        calls->recorded_answer = std::string(answer);
      },
  };
}

// serve_chat runs on the test thread against the server end of a socket pair, while the test
// writes and reads on the client end. The upstream receives whatever the endpoint forwards.
class ChatEndpointTest : public ::testing::Test {
 protected:
  // Every time-out is 5 s, so a stuck exchange fails the test within seconds. The port is the
  // fake's, which exists by now because upstream_ is constructed before the constructor body runs.
  ChatEndpointTest() {
    settings_.ai.llm_host = "127.0.0.1";
    settings_.ai.llm_port = upstream_.port();
    settings_.ai.llm_timeout_secs = 5;
    settings_.ai.llm_response_timeout_secs = 5;
    settings_.timeout_incoming = 5;
  }

  // Sends `body` (with `length`, by default its size) and serves it.
  ChatOutcome serve(std::string_view body, std::optional<uint64_t> length = std::nullopt,
                    bool client_wants_close = false, uint32_t agent_id = 7) {
    // An empty body sends nothing at all, which lets a test declare a length whose bytes never
    // come.
    if (!body.empty()) {
      EXPECT_TRUE(pair_.client_send(std::string(body)));
    }
    // The declared length defaults to body.size(). Pass `length` to claim more bytes than were
    // sent.
    return serve_sent(length ? length : std::optional<uint64_t>(body.size()), client_wants_close,
                      agent_id);
  }
  ChatOutcome serve_sent(std::optional<uint64_t> length, bool client_wants_close = false,
                         uint32_t agent_id = 7) {
    AccessLogRecord record;
    record.ip = "127.0.0.1";
    return serve_chat(reader_, writer_, settings_, length, agent_id, client_wants_close,
                      std::move(record), memory_);
  }

  // The body the upstream received with the first request.
  std::string forwarded_body() {
    const std::vector<std::string> requests = upstream_.requests();
    if (requests.empty()) return "(nothing forwarded)";
    // Skips the request head and its four-byte blank line, leaving only the forwarded JSON.
    return requests[0].substr(requests[0].find("\r\n\r\n") + 4);
  }

  FakeUpstream upstream_;
  Settings settings_;
  testing::SocketPair pair_;
  // The reader buffers up to 8192 bytes from the server socket, and serve_chat takes its body
  // bytes from it.
  ConnReader reader_{pair_.server, 8192};
  ConnWriter writer_{pair_.server};
  MemoryCalls calls_;
  // The steps hold a pointer to calls_, a member that lives as long as the fixture.
  ChatMemory memory_ = noting_memory(&calls_);
};

// A non-streamed answer split into head and body.
struct Answer {
  std::string head;
  std::string body;
};

// With no blank line, the whole text is treated as the head.
Answer split_answer(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return {response, ""};
  return {response.substr(0, end + 4), response.substr(end + 4)};
}

// Only 200 and 400 are produced. `close` adds the Connection: close line.
std::string json_head(int status, size_t length, bool close) {
  return std::string(status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request") +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// `text` with the digits that follow the first `marker` replaced by `by`.
std::string replace_number_after(std::string text, std::string_view marker, std::string_view by) {
  // For example, with marker "\"chatcmpl-", the text "\"chatcmpl-123\"" becomes "\"chatcmpl-M\"".
  // A missing marker leaves the text unchanged, and an empty digit run gets `by` inserted.
  const size_t at = text.find(marker);
  if (at == std::string::npos) return text;
  const size_t start = at + marker.size();
  size_t end = start;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return text.replace(start, end - start, by);
}

// The completion document with the id and time fields taken out.
std::string completion_without_times(std::string body) {
  // Masks the id digits and the created time, so two completion documents made at different
  // moments compare equal.
  return replace_number_after(replace_number_after(std::move(body), "\"chatcmpl-", "M"),
                              "\"created\": ", "S");
}

std::string expected_completion(std::string_view answer, uint64_t tokens) {
  // The id and time passed to completion_body are masked right away, so only the answer and the
  // token count matter.
  return completion_without_times(completion_body(1, 1, answer, tokens));
}

// Mixes roles and content kinds. The last user message with text content is "last question". The
// one before it has array content with no text and is passed over. The final assistant turn holds
// a <think> block.
const std::string MESSAGES =
    R"([{"role":"system","content":"Be brief."},{"role":"user","content":"first"},)"
    R"({"role":"assistant","content":"A1"},{"role":"user","content":[{"type":"text"}]},)"
    R"({"role":"user","content":"last question"},{"role":"assistant","content":"<think>x</think>"}])";

TEST_F(ChatEndpointTest, AnswersOnceWithTheFixedDocument) {
  upstream_.push(UpstreamReply::json(completion_json("Hello there!")));
  // "Hello there!" has 12 characters; divided by four that gives the expected 3 tokens.
  const ChatOutcome outcome = serve(R"({"model":"m","messages":)" + MESSAGES + "}");
  const Answer answer = split_answer(pair_.client_received());
  EXPECT_EQ(answer.head, json_head(200, answer.body.size(), false));
  EXPECT_EQ(completion_without_times(answer.body), expected_completion("Hello there!", 3));
  EXPECT_EQ(outcome.handler.record.status, 200);
  // For a non-streamed answer the logged byte count is every byte written: the head plus the body.
  EXPECT_EQ(outcome.handler.record.bytes, answer.head.size() + answer.body.size());
  EXPECT_FALSE(outcome.handler.close);
  EXPECT_EQ(outcome.detail, "");

  // The query is the last user message with text content.
  EXPECT_EQ(calls_.assembled, 1);
  EXPECT_EQ(calls_.query, "last question");
  EXPECT_EQ(calls_.agent_id, 7u);
  // The record gets the normalised messages and the answer.
  EXPECT_EQ(calls_.recorded, 1);
  EXPECT_EQ(calls_.recorded_answer, "Hello there!");
  // The normalised messages handed to the record step no longer contain the <think> text.
  EXPECT_EQ(calls_.recorded_messages.find("<think>"), std::string::npos);
  EXPECT_NE(calls_.recorded_messages.find("last question"), std::string::npos);
}

TEST_F(ChatEndpointTest, ForwardsTheNormalisedRequestWithDefaults) {
  settings_.ai.temperature = 0.6;
  settings_.ai.top_p = 0.7;
  upstream_.push(UpstreamReply::json(completion_json("x")));
  serve(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  // Keys come out sorted. chat_template_kwargs is added with thinking off. top_k is the 99 the
  // memory step set, because the defaults do not overwrite it. x_memory carries the context's
  // memories.
  EXPECT_EQ(forwarded_body(),
            R"({"chat_template_kwargs": {"enable_thinking": false}, )"
            R"("messages": [{"content": "hi", "role": "user"}], "model": "m", )"
            R"("temperature": 0.6, "top_k": 99, "top_p": 0.7, "x_memory": "memory line"})");
}

// One member of the forwarded request, as JSON text.
std::string forwarded_member(const FakeUpstream& upstream, std::string_view key) {
  // Like forwarded_body, but it parses the JSON and returns one member as compact text.
  const std::vector<std::string> requests = upstream.requests();
  if (requests.empty()) return "(nothing forwarded)";
  JsonParseResult parsed = json_parser::parse(requests[0].substr(requests[0].find("\r\n\r\n") + 4));
  if (!parsed.is_ok()) return "(not JSON)";
  // A member the request lacks shows as "(absent)", which differs from a JSON null.
  const JsonValue* member = parsed.value().get(key);
  return member == nullptr ? "(absent)" : to_json_text(*member);
}

TEST_F(ChatEndpointTest, ClientValuesWinOverDefaults) {
  struct Case {
    const char* members;  // what the client sends besides "messages"
    const char* temperature;
    const char* top_p;
    const char* kwargs;
  };
  const Case cases[] = {
      {R"("temperature": 0.2, "top_p": 1, "chat_template_kwargs": {"enable_thinking": true})",
       "0.2", "1", R"({"enable_thinking": true})"},
      // Other kwargs stay; enable_thinking is added.
      {R"("chat_template_kwargs": {"reasoning": "low"})", "0.5", "0.25",
       R"({"enable_thinking": false, "reasoning": "low"})"},
      // Kwargs of another kind are replaced.
      {R"("chat_template_kwargs": "none")", "0.5", "0.25", R"({"enable_thinking": false})"},
      // null is a value too: the client's null is kept.
      {R"("temperature": null)", "null", "0.25", R"({"enable_thinking": false})"},
  };
  // These defaults differ from every client value, so each case shows which side won.
  settings_.ai.temperature = 0.5;
  settings_.ai.top_p = 0.25;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // Each case gets its own upstream and socket pair, so one case's forwarded request cannot be
    // read by another.
    FakeUpstream upstream;
    settings_.ai.llm_port = upstream.port();
    testing::SocketPair pair;
    ConnReader reader(pair.server, 8192);
    ConnWriter writer(pair.server);
    const std::string body = std::string(R"({"messages": [], )") + c.members + "}";
    ASSERT_TRUE(pair.client_send(body));
    (void)serve_chat(reader, writer, settings_, body.size(), 1, false, AccessLogRecord{},
                     default_chat_memory());
    EXPECT_EQ(forwarded_member(upstream, "temperature"), c.temperature);
    EXPECT_EQ(forwarded_member(upstream, "top_p"), c.top_p);
    EXPECT_EQ(forwarded_member(upstream, "top_k"), "20");
    EXPECT_EQ(forwarded_member(upstream, "chat_template_kwargs"), c.kwargs);
  }
}

TEST_F(ChatEndpointTest, CloseOnRequestAndAnswerCountsCharacters) {
  // 7 characters in 13 bytes: 1 token.
  upstream_.push(
      UpstreamReply::json(completion_json("ab\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
                                          "cd")));
  // A client asking to close gets Connection: close in the head, and the outcome tells the caller
  // to close.
  const ChatOutcome outcome = serve(R"({"messages":[{"role":"user","content":"q"}]})", std::nullopt,
                                    /*client_wants_close=*/true);
  const Answer answer = split_answer(pair_.client_received());
  EXPECT_EQ(answer.head, json_head(200, answer.body.size(), true));
  EXPECT_NE(answer.body.find("\"completion_tokens\": 1,"), std::string::npos);
  EXPECT_TRUE(outcome.handler.close);
}

TEST_F(ChatEndpointTest, UpstreamFailureGivesAnEmptyAnswer) {
  settings_.ai.llm_port = FakeUpstream::refused_port();
  const ChatOutcome outcome = serve(R"({"messages":[{"role":"user","content":"q"}]})");
  const Answer answer = split_answer(pair_.client_received());
  EXPECT_EQ(answer.head, json_head(200, answer.body.size(), false));
  // A failed upstream still answers 200, with empty content and 0 tokens. Only outcome.detail
  // holds the reason, and nothing is recorded.
  EXPECT_EQ(completion_without_times(answer.body), expected_completion("", 0));
  EXPECT_EQ(outcome.handler.record.status, 200);
  EXPECT_EQ(outcome.detail, "Connection failed: Connection refused");
  EXPECT_EQ(calls_.recorded, 0);
}

TEST_F(ChatEndpointTest, UpstreamAnswerPastTheBodyBoundGivesAnEmptyAnswer) {
  // Read until the upstream closes, but no further than the parser's limit.
  std::string document = completion_json("never seen");
  // Padding with blanks keeps the document valid JSON, so only its size, one byte over
  // UPSTREAM_MAX_BODY_BYTES, can cause the failure.
  document.resize(UPSTREAM_MAX_BODY_BYTES + 1, ' ');
  // The head has no Content-Length, so the endpoint reads until the upstream closes and must stop
  // at the bound.
  upstream_.push(UpstreamReply().send("HTTP/1.1 200 OK\r\n\r\n" + document));
  const ChatOutcome outcome = serve(R"({"messages":[{"role":"user","content":"q"}]})");
  const Answer answer = split_answer(pair_.client_received());
  EXPECT_EQ(completion_without_times(answer.body), expected_completion("", 0));
  EXPECT_EQ(outcome.handler.record.status, 200);
  EXPECT_EQ(outcome.detail, "Read error: Response body exceeds " +
                                std::to_string(UPSTREAM_MAX_BODY_BYTES) + " bytes");
  EXPECT_EQ(calls_.recorded, 0);
}

TEST_F(ChatEndpointTest, HostNameForTheChatEndpointGivesAnEmptyAnswer) {
  // The chat endpoint accepts only a numeric address, so a host name fails before any connection
  // is tried.
  settings_.ai.llm_host = "localhost";
  const ChatOutcome outcome = serve(R"({"messages":[{"role":"user","content":"q"}]})");
  EXPECT_EQ(outcome.handler.record.status, 200);
  EXPECT_EQ(outcome.detail, "Connection failed: not a numeric IP address and port");
}

TEST_F(ChatEndpointTest, ChunkedUpstreamAnswerArrives) {
  upstream_.push(UpstreamReply::json(completion_json("in chunks"), testing::Framing::kChunked));
  serve(R"({"messages":[{"role":"user","content":"q"}]})");
  EXPECT_NE(split_answer(pair_.client_received()).body.find("\"content\": \"in chunks\""),
            std::string::npos);
}

TEST_F(ChatEndpointTest, BadRequests) {
  // Every case below ends in a 400 with the connection kept. The last two show that "stream" must
  // be the JSON literal true; other values leave a body without "messages", which is refused.
  const std::string missing = "Missing or invalid 'messages' array in request body";
  struct Case {
    const char* body;
    std::string message;
  };
  const Case cases[] = {
      {"", "JSON Parse Error: Empty JSON document"},
      {"{\"messages\": [", "JSON Parse Error: Empty value or unexpected EOF"},
      {"{}", missing},
      {"[1]", missing},
      {R"({"messages": {"role": "user"}})", missing},
      // Only the literal true streams.
      {R"({"stream": "true"})", missing},
      {R"({"stream": 1})", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testing::SocketPair pair;
    ConnReader reader(pair.server, 8192);
    ConnWriter writer(pair.server);
    // For the empty case nothing is sent, and std::strlen gives a declared length of 0.
    if (*c.body != '\0') {
      ASSERT_TRUE(pair.client_send(c.body));
    }
    const ChatOutcome outcome = serve_chat(reader, writer, settings_, std::strlen(c.body), 1, false,
                                           AccessLogRecord{}, memory_);
    const std::string body = "{\"error\": {\"message\": \"" + c.message + "\"}}";
    EXPECT_EQ(pair.client_received(), json_head(400, body.size(), false) + body);
    EXPECT_EQ(outcome.handler.record.status, 400);
    EXPECT_FALSE(outcome.handler.close);
  }
  // No bad request reaches the upstream or the context step.
  EXPECT_EQ(upstream_.requests().size(), 0u);
  EXPECT_EQ(calls_.assembled, 0);
}

// The page every body-reading failure gets, with its status.
std::string body_error_page(int status) {
  // The HTML error page for body-reading failures. The status number differs but the reason phrase
  // stays "Error Reading Body", and the connection is always closed.
  const std::string code = std::to_string(status);
  const std::string body = "<html>\n<head><title>" + code +
                           "</title></head>\n<body bgcolor=\"white\">\n<center><h1>" + code +
                           " Failed to read request body</h1></center>\n<hr><center>orvane"
                           "</center>\n</body>\n</html>";
  return "HTTP/1.1 " + code +
         " Error Reading Body\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(ChatEndpointTest, NoContentLengthIs500) {
  // No Content-Length at all gives a 500 and a close, not a 400.
  const ChatOutcome outcome = serve_sent(std::nullopt);
  EXPECT_EQ(pair_.client_received(), body_error_page(500));
  EXPECT_EQ(outcome.handler.record.status, 500);
  EXPECT_TRUE(outcome.handler.close);
}

TEST_F(ChatEndpointTest, BodyBeyondTheParserLimitIsRefusedUnread) {
  // The length alone, one byte over JSON_MAX_DOCUMENT_BYTES, is refused. Nothing is sent or read,
  // and the connection is closed.
  const ChatOutcome outcome = serve_sent(JSON_MAX_DOCUMENT_BYTES + 1);
  const std::string body =
      "{\"error\": {\"message\": \"JSON Parse Error: Input document exceeds maximum allowed "
      "size\"}}";
  EXPECT_EQ(pair_.client_received(), json_head(400, body.size(), true) + body);
  EXPECT_EQ(outcome.handler.record.status, 400);
  EXPECT_TRUE(outcome.handler.close);
}

TEST_F(ChatEndpointTest, BodyOfExactlyTheParserLimitIsRead) {
  // The body deadline is not under test: 16 MiB in 8 KiB reads take many
  // seconds under ThreadSanitizer on a busy machine.
  settings_.timeout_incoming = 600;
  // A body of exactly the limit is read in full. Since it is all blanks, parsing then fails as an
  // empty document, with a 400 that keeps the connection.
  const std::string blanks(JSON_MAX_DOCUMENT_BYTES, ' ');
  // The sender runs on its own thread because 16 MiB exceeds the socket buffer, so the send only
  // finishes as serve_chat reads.
  std::thread sender([&] { EXPECT_TRUE(pair_.client_send(blanks)); });
  const ChatOutcome outcome = serve_sent(blanks.size());
  // Should the endpoint stop reading early, the sender fails instead of
  // waiting for ever.
  shutdown_write(pair_.client);
  sender.join();
  const std::string body = "{\"error\": {\"message\": \"JSON Parse Error: Empty JSON document\"}}";
  EXPECT_EQ(pair_.client_received(), json_head(400, body.size(), false) + body);
  EXPECT_EQ(outcome.handler.record.status, 400);
}

TEST_F(ChatEndpointTest, BufferedBodyBytesComeFirstAndTheNextRequestStays) {
  upstream_.push(UpstreamReply::json(completion_json("x")));
  const std::string body = R"({"messages":[{"role":"user","content":"q"}]})";
  // The body is followed by a pipelined request on the same connection.
  ASSERT_TRUE(pair_.client_send(body + "GET / HTTP/1.1\r\n\r\n"));
  // Both now sit in the reader's buffer. serve_chat must take exactly body.size() bytes from it
  // and leave the GET for the next request.
  ASSERT_TRUE(reader_.fill().ok());  // the whole body now waits in the reader
  const ChatOutcome outcome = serve_sent(body.size());
  EXPECT_EQ(outcome.handler.record.status, 200);
  EXPECT_EQ(calls_.query, "q");
  EXPECT_EQ(reader_.buffered(), "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(ChatEndpointTest, ClientGoneBeforeTheWholeBodyIs499) {
  ASSERT_TRUE(pair_.client_send("{\"mess"));
  // The client closes after 6 of the 100 declared bytes, which is logged as 499 and closes the
  // connection.
  pair_.client.close();
  const ChatOutcome outcome = serve_sent(100);
  EXPECT_EQ(outcome.handler.record.status, 499);
  EXPECT_TRUE(outcome.handler.close);
}

TEST_F(ChatEndpointTest, BodyReadTimingOutIs408) {
  // A short receive time-out on the server socket turns the missing 94 bytes into a 408 page.
  ASSERT_TRUE(set_receive_timeout(pair_.server, 300).is_ok());
  ASSERT_TRUE(pair_.client_send("{\"mess"));
  const ChatOutcome outcome = serve_sent(100);
  EXPECT_EQ(pair_.client_received(), body_error_page(408));
  EXPECT_EQ(outcome.handler.record.status, 408);
  EXPECT_TRUE(outcome.handler.close);
}

TEST_F(ChatEndpointTest, BodyDeadlinePassingIs408) {
  // Every byte arrives within the socket's time-out, but the whole body
  // takes longer than timeout_incoming.
  settings_.timeout_incoming = 1;
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; i < 40 && !done.load(); ++i) {
      (void)pair_.client_send(" ");
      std::this_thread::sleep_for(100ms);
    }
  });
  const Clock::time_point start = Clock::now();
  const ChatOutcome outcome = serve_sent(100);
  done.store(true);
  trickle.join();
  EXPECT_EQ(outcome.handler.record.status, 408);
  // At least 900 ms shows that the 408 came from the deadline and not from an earlier failure.
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_NE(pair_.client_received().find("HTTP/1.1 408 Error Reading Body\r\n"), std::string::npos);
}

// A TCP connection whose client end resets it.
TEST(ChatEndpointBody, OtherReadErrorsAre500) {
  // A real TCP connection, because a connection reset needs it.
  Result<Listener> listener = Listener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener.is_ok());
  Result<Socket> client =
      connect_tcp("127.0.0.1", listener.value().local_port(), std::chrono::seconds(5));
  ASSERT_TRUE(client.is_ok());
  PeerAddress peer;
  Result<Socket> server = listener.value().accept(&peer);
  ASSERT_TRUE(server.is_ok());
  ASSERT_TRUE(send_all(client.value(), "{\"m", 3).ok());
  // SO_LINGER on with a zero time makes close() send a reset instead of a normal close.
  const linger reset{1, 0};
  setsockopt(client.value().fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  client.value().close();
  // Gives the reset time to arrive before the server side reads.
  std::this_thread::sleep_for(100ms);

  ConnReader reader(server.value(), 8192);
  ConnWriter writer(server.value());
  MemoryCalls calls;
  const ChatOutcome outcome = serve_chat(reader, writer, Settings{}, 100, 1, false,
                                         AccessLogRecord{}, noting_memory(&calls));
  // A reset is reported as 500, unlike the orderly close that gives 499 above.
  EXPECT_EQ(outcome.handler.record.status, 500);
  EXPECT_TRUE(outcome.handler.close);
}

}  // namespace
}  // namespace larkspire
