// The streaming path of the chat endpoint against the fake upstream.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "api_handler/chat_endpoint.h"
#include "api_handler/chat_texts.h"
#include "api_handler/upstream_limits.h"
#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"
#include "support/fake_upstream.h"
#include "web/socket_pair.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::SseOptions;
using testing::UpstreamReply;
using Clock = std::chrono::steady_clock;

// What the client received on a stream.
struct ClientStream {
  std::string head;
  std::vector<std::string> events;  // chunk payloads in order
  bool ended = false;               // the zero-size chunk arrived
  std::string rest;                 // bytes that do not parse as chunks
};

ClientStream parse_stream(const std::string& bytes) {
  ClientStream out;
  out.head = bytes.substr(0, std::min(bytes.size(), SSE_HEAD.size()));
  size_t at = out.head.size();
  while (at < bytes.size()) {
    const size_t line_end = bytes.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const size_t size = std::stoul(bytes.substr(at, line_end - at), nullptr, 16);
    if (line_end + 2 + size + 2 > bytes.size()) break;
    if (size == 0) {
      out.ended = true;
      at = line_end + 4;
      break;
    }
    out.events.push_back(bytes.substr(line_end + 2, size));
    at = line_end + 2 + size + 2;
  }
  out.rest = bytes.substr(at);
  return out;
}

// The id number of a chunk event.
uint64_t event_id(const std::string& event) {
  const size_t at = event.find("chatcmpl-");
  return at == std::string::npos ? 0 : std::stoull(event.substr(at + 9));
}

// `body` framed as chunks that end at each of `borders` (increasing
// positions) and at its end, then the last chunk.
std::string chunked_at(std::string_view body, std::vector<size_t> borders) {
  std::string out;
  size_t start = 0;
  borders.push_back(body.size());
  for (const size_t border : borders) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", border - start);
    out += size + std::string(body.substr(start, border - start)) + "\r\n";
    start = border;
  }
  return out + "0\r\n\r\n";
}

struct Calls {
  int recorded = 0;
  std::string answer;
  std::string query = "(not asked)";
};

class ChatStreamTest : public ::testing::Test {
 protected:
  ChatStreamTest() {
    settings_.ai.llm_host = "127.0.0.1";
    settings_.ai.llm_port = upstream_.port();
    settings_.ai.llm_timeout_secs = 5;
    settings_.ai.llm_response_timeout_secs = 5;
    memory_ = default_chat_memory();
    memory_.assemble_context = [this](std::string_view query, uint32_t,
                                      const LlmEndpointSettings&) {
      calls_.query = std::string(query);
      return MemoryContext{};
    };
    memory_.record_exchange = [this](JsonValue::ArrayStorage, uint32_t, std::string_view answer) {
      ++calls_.recorded;
      calls_.answer = std::string(answer);
    };
  }

  ChatOutcome serve(const std::string& body =
                        R"({"stream": true, "messages": [{"role": "user", "content": "q"}]})") {
    EXPECT_TRUE(pair_.client_send(body));
    return serve_chat(reader_, writer_, settings_, body.size(), 3, false, AccessLogRecord{},
                      memory_);
  }

  // Serves the usual streaming request against an upstream of its own that
  // gives `reply`; what the client received goes to `*stream`.
  ChatOutcome serve_against(UpstreamReply reply, ClientStream* stream) {
    FakeUpstream upstream;
    upstream.push(std::move(reply));
    settings_.ai.llm_port = upstream.port();
    testing::SocketPair pair;
    ConnReader reader(pair.server, 8192);
    ConnWriter writer(pair.server);
    const std::string body = R"({"stream": true, "messages": [{"role": "user", "content": "q"}]})";
    EXPECT_TRUE(pair.client_send(body));
    calls_ = Calls{};
    // The client reads while the relay writes: a stream larger than the
    // socket buffer would otherwise block the relay for ever.
    std::string received;
    std::thread client([&] {
      char chunk[65536];
      for (;;) {
        const ssize_t n = recv(pair.client.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) return;
        received.append(chunk, static_cast<size_t>(n));
      }
    });
    const ChatOutcome outcome =
        serve_chat(reader, writer, settings_, body.size(), 3, false, AccessLogRecord{}, memory_);
    shutdown(pair.server.fd(), SHUT_WR);
    client.join();
    *stream = parse_stream(received);
    return outcome;
  }

  FakeUpstream upstream_;
  Settings settings_;
  testing::SocketPair pair_;
  ConnReader reader_{pair_.server, 8192};
  ConnWriter writer_{pair_.server};
  Calls calls_;
  ChatMemory memory_;
};

TEST_F(ChatStreamTest, RelaysEveryPieceWithSteppedIds) {
  upstream_.push(UpstreamReply::sse({"Hel", "lo", " world!"}));
  const ChatOutcome outcome = serve();
  const ClientStream stream = parse_stream(pair_.client_received());
  EXPECT_EQ(stream.head, SSE_HEAD);
  ASSERT_EQ(stream.events.size(), 5u);
  const uint64_t v0 = event_id(stream.events[0]);
  EXPECT_EQ(stream.events[0], stream_chunk_event(v0, ""));  // priming
  EXPECT_EQ(stream.events[1], stream_chunk_event(v0, "Hel"));
  EXPECT_EQ(stream.events[2], stream_chunk_event(v0 + 5, "lo"));
  EXPECT_EQ(stream.events[3], stream_chunk_event(v0 + 10, " world!"));
  EXPECT_EQ(stream.events[4], "data: [DONE]\n\n");
  EXPECT_TRUE(stream.ended);
  EXPECT_EQ(stream.rest, "");

  EXPECT_EQ(outcome.handler.record.status, 200);
  // Token estimate: 0 + 0 + 1 (7 characters); the log gets it times 4.
  EXPECT_EQ(outcome.handler.record.bytes, 4u);
  EXPECT_TRUE(outcome.handler.close);
  EXPECT_EQ(calls_.recorded, 1);
  EXPECT_EQ(calls_.answer, "Hello world!");
}

TEST_F(ChatStreamTest, ChunkFramingOfTheEvents) {
  upstream_.push(UpstreamReply::sse({"x"}));
  serve();
  const std::string bytes = pair_.client_received();
  const std::string done = "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n";
  ASSERT_GE(bytes.size(), done.size());
  EXPECT_EQ(bytes.substr(bytes.size() - done.size()), done);
  const std::string priming = stream_chunk_event(event_id(bytes), "");
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", priming.size());
  EXPECT_EQ(bytes.substr(SSE_HEAD.size(), std::strlen(size) + priming.size() + 2),
            size + priming + "\r\n");
}

TEST_F(ChatStreamTest, UpstreamVariantsThatEndNormally) {
  struct Case {
    const char* what;
    UpstreamReply reply;
    std::string answer;
  };
  SseOptions no_space;
  no_space.space_after_data = false;
  SseOptions no_done;
  no_done.send_done = false;
  SseOptions unchunked;
  unchunked.chunked = false;
  SseOptions cut;
  cut.cut_after = 1;
  SseOptions plain_type;
  plain_type.content_type = "text/plain";  // chunked is enough
  std::vector<Case> cases;
  cases.push_back({"no space after data:", UpstreamReply::sse({"a", "b"}, no_space), "ab"});
  cases.push_back({"no [DONE]: the end of the stream ends the relay",
                   UpstreamReply::sse({"a", "b"}, no_done), "ab"});
  cases.push_back({"events not framed in chunks", UpstreamReply::sse({"a", "b"}, unchunked), "ab"});
  cases.push_back({"cut off mid-stream", UpstreamReply::sse({"a", "b", "c"}, cut), "a"});
  cases.push_back(
      {"chunked without the event-stream type", UpstreamReply::sse({"a", "b"}, plain_type), "ab"});
  {
    // Lines that carry nothing are skipped.
    UpstreamReply reply;
    reply.send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
        ": comment\r\nevent: message\r\n\r\ndata\r\ndata: {broken\r\n"
        "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\r\n"
        "data: {\"choices\":[]}\r\n"
        "data:\t {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"B\\n\"}}]}\n");
    cases.push_back({"only content deltas count", std::move(reply), "AB\n"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream;
    upstream.push(std::move(c.reply));
    settings_.ai.llm_port = upstream.port();
    testing::SocketPair pair;
    ConnReader reader(pair.server, 8192);
    ConnWriter writer(pair.server);
    const std::string body = R"({"stream": true, "messages": [{"role": "user", "content": "q"}]})";
    ASSERT_TRUE(pair.client_send(body));
    calls_ = Calls{};
    const ChatOutcome outcome =
        serve_chat(reader, writer, settings_, body.size(), 3, false, AccessLogRecord{}, memory_);
    const ClientStream stream = parse_stream(pair.client_received());
    EXPECT_EQ(outcome.handler.record.status, 200);
    EXPECT_TRUE(stream.ended);
    EXPECT_EQ(stream.events.back(), "data: [DONE]\n\n");
    EXPECT_EQ(calls_.answer, c.answer);
  }
}

TEST_F(ChatStreamTest, DoneWithoutSpaceEndsTheRelayAtOnce) {
  // After [DONE] the upstream stays silent past the response time-out: a
  // relay that waited for more would end with the idle time-out's 502.
  SseOptions options;
  options.space_after_data = false;
  UpstreamReply reply = UpstreamReply::sse({"a"}, options);
  reply.send("", 60s);
  upstream_.push(std::move(reply));
  const ChatOutcome outcome = serve();
  EXPECT_EQ(outcome.handler.record.status, 200);
  EXPECT_EQ(outcome.detail, "");
  EXPECT_EQ(calls_.answer, "a");
}

TEST_F(ChatStreamTest, ChunkBordersAnywhereInAnEvent) {
  // The upstream's chunked framing is removed before lines are split, so
  // a border inside an event (an upstream or proxy that re-chunks) loses
  // nothing.
  const std::string first = "data: " + testing::delta_json("a") + "\n\n";
  const std::string second = "data: " + testing::delta_json("b") + "\n\n";
  const std::string events = first + second + "data: [DONE]\n\n";
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  const size_t in_data = first.size() + 2;               // "da" | "ta:"
  const size_t in_json = first.find("\"content\"") + 4;  // inside the JSON
  const size_t between_line_feeds = first.size() - 1;    // "\n" | "\n"
  std::vector<size_t> every_byte;
  for (size_t i = 1; i < events.size(); ++i) every_byte.push_back(i);
  struct Case {
    const char* what;
    std::vector<size_t> borders;
    bool byte_per_write;  // each byte of the response in its own TCP write
  };
  const Case cases[] = {
      {"a border inside \"data:\"", {in_data}, false},
      {"a border inside the JSON", {in_json}, false},
      {"a border between the two line feeds", {between_line_feeds}, false},
      {"all three", {in_json, between_line_feeds, in_data}, false},
      {"one byte per chunk", every_byte, false},
      {"one byte per TCP write", {in_json, between_line_feeds, in_data}, true},
      {"one byte per chunk and per TCP write", every_byte, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string response = head + chunked_at(events, c.borders);
    UpstreamReply reply;
    if (c.byte_per_write) {
      for (const char byte : response) reply.send(std::string(1, byte));
    } else {
      reply.send(response);
    }
    ClientStream stream;
    const ChatOutcome outcome = serve_against(std::move(reply), &stream);
    EXPECT_EQ(outcome.handler.record.status, 200) << outcome.detail;
    ASSERT_EQ(stream.events.size(), 4u);  // priming, "a", "b", [DONE]
    const uint64_t v0 = event_id(stream.events[0]);
    EXPECT_EQ(stream.events[1], stream_chunk_event(v0, "a"));
    EXPECT_EQ(stream.events[2], stream_chunk_event(v0 + 5, "b"));
    EXPECT_TRUE(stream.ended);
    EXPECT_EQ(calls_.answer, "ab");
  }
}

TEST_F(ChatStreamTest, ZeroSizeChunkEndsTheRelay) {
  // No [DONE], and the upstream keeps the connection after its last chunk
  // past the response time-out: a relay that waited for more would end
  // with the idle time-out's 502.
  SseOptions options;
  options.send_done = false;
  UpstreamReply reply = UpstreamReply::sse({"a", "b"}, options);
  reply.send("", 60s);
  ClientStream stream;
  const ChatOutcome outcome = serve_against(std::move(reply), &stream);
  EXPECT_EQ(outcome.handler.record.status, 200);
  EXPECT_EQ(outcome.detail, "");
  EXPECT_TRUE(stream.ended);
  EXPECT_EQ(calls_.answer, "ab");
}

TEST_F(ChatStreamTest, UpstreamLinesAreBounded) {
  // An event line or a chunk size line of UPSTREAM_MAX_LINE_BYTES (its line
  // end included) is read; one byte more ends the relay as a failed read.
  const std::string json = testing::delta_json("x");
  // "data:", blanks (dropped before the payload is parsed), the JSON, LF.
  const auto event_line = [&](size_t size) {
    return "data:" + std::string(size - 5 - json.size() - 1, ' ') + json + "\n";
  };
  const std::string done = "\ndata: [DONE]\n\n";
  const std::string sse_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  const std::string as_sent = sse_head + "Connection: close\r\n\r\n";
  const std::string chunked_head = sse_head + "Transfer-Encoding: chunked\r\n\r\n";
  // One chunk whose size line is `size` bytes long: the size in hex, an
  // extension that pads it, CR LF.
  const auto long_size_line = [](std::string_view data, size_t size) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", data.size());
    const std::string line =
        std::string(hex) + ";" + std::string(size - std::strlen(hex) - 1 - 2, 'p') + "\r\n";
    return line + std::string(data) + "\r\n0\r\n\r\n";
  };
  const std::string small_events = "data: " + json + "\n" + done;
  const size_t bound = UPSTREAM_MAX_LINE_BYTES;
  struct Case {
    const char* what;
    std::string response;
    bool read;  // the line was read and the relay ended normally
  };
  const Case cases[] = {
      {"an event line of the bound, as sent", as_sent + event_line(bound) + done, true},
      {"one byte more, as sent", as_sent + event_line(bound + 1) + done, false},
      {"an event line of the bound, in chunks",
       chunked_head + testing::chunked(event_line(bound) + done, 65536), true},
      {"one byte more, in chunks",
       chunked_head + testing::chunked(event_line(bound + 1) + done, 65536), false},
      {"a chunk size line of the bound", chunked_head + long_size_line(small_events, bound), true},
      {"one byte more", chunked_head + long_size_line(small_events, bound + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientStream stream;
    const ChatOutcome outcome = serve_against(UpstreamReply().send(c.response), &stream);
    EXPECT_TRUE(stream.ended);  // the stream end, whether the relay ended or failed
    if (c.read) {
      EXPECT_EQ(outcome.handler.record.status, 200) << outcome.detail;
      EXPECT_EQ(calls_.answer, "x");
    } else {
      EXPECT_EQ(outcome.handler.record.status, 502);
      EXPECT_EQ(outcome.detail,
                "I/O error in SSE stream: Line exceeds " + std::to_string(bound) + " bytes");
      EXPECT_EQ(calls_.recorded, 0);
    }
  }
}

TEST_F(ChatStreamTest, StreamedAnswerIsBounded) {
  // The answer put together from the events is recorded in a dialog file
  // that has to parse again: an answer of exactly the parser's document
  // limit is relayed and recorded, one byte more ends the relay as a failed
  // read and nothing is recorded.
  const std::string piece(512 * 1024, 'x');
  std::string events;
  for (size_t sent = 0; sent < UPSTREAM_MAX_ANSWER_BYTES; sent += piece.size()) {
    events += "data: " + testing::delta_json(piece) + "\n\n";
  }
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  const std::string done = "data: [DONE]\n\n";
  struct Case {
    const char* what;
    std::string response;
    bool recorded;
  };
  const Case cases[] = {
      {"an answer of the bound", head + events + done, true},
      {"one byte more", head + events + "data: " + testing::delta_json("y") + "\n\n" + done, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls_ = Calls{};
    ClientStream stream;
    const ChatOutcome outcome = serve_against(UpstreamReply().send(c.response), &stream);
    EXPECT_TRUE(stream.ended);
    if (c.recorded) {
      EXPECT_EQ(outcome.handler.record.status, 200) << outcome.detail;
      EXPECT_EQ(calls_.answer.size(), UPSTREAM_MAX_ANSWER_BYTES);
      EXPECT_EQ(calls_.recorded, 1);
    } else {
      EXPECT_EQ(outcome.handler.record.status, 502);
      EXPECT_EQ(outcome.detail, "I/O error in SSE stream: Answer exceeds 16777216 bytes");
      EXPECT_EQ(calls_.recorded, 0);
    }
  }
}

TEST_F(ChatStreamTest, RequestWithoutMessagesIsStillForwarded) {
  upstream_.push(UpstreamReply::sse({"hi"}));
  const ChatOutcome outcome = serve(R"({"stream": true})");
  EXPECT_EQ(outcome.handler.record.status, 200);
  EXPECT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(calls_.query, "");
  EXPECT_EQ(calls_.recorded, 0);  // no messages: nothing to record
}

TEST_F(ChatStreamTest, NonStreamAnswerEndsWithoutStreamEnd) {
  // A JSON document of declared length, then the upstream holds the
  // connection open until the test lets it close. Without a response
  // time-out, a relay that read on for the snippet would wait for that.
  const std::string document = testing::completion_json(std::string(300, 'z'));
  UpstreamReply reply = UpstreamReply::json(document, testing::Framing::kContentLength);
  std::promise<void> let_close;
  reply.steps.push_back({0ms, "", let_close.get_future().share()});
  upstream_.push(std::move(reply));
  settings_.ai.llm_response_timeout_secs = 0;
  auto served = std::async(std::launch::async, [this] { return serve(); });
  // Only a relay that waits for the close would take this long; it is then
  // let go so that the test ends.
  const bool returned_first = served.wait_for(60s) == std::future_status::ready;
  let_close.set_value();
  const ChatOutcome outcome = served.get();
  EXPECT_TRUE(returned_first) << "the relay waited for the upstream to close";
  const ClientStream stream = parse_stream(pair_.client_received());
  EXPECT_EQ(stream.head, SSE_HEAD);
  ASSERT_EQ(stream.events.size(), 1u);  // the priming event only
  EXPECT_FALSE(stream.ended);
  EXPECT_EQ(outcome.handler.record.status, 502);
  EXPECT_TRUE(outcome.handler.close);
  EXPECT_EQ(outcome.detail,
            "LLM returned non-SSE response. Snippet: '" + document.substr(0, 200) + "'");
  EXPECT_EQ(calls_.recorded, 0);
}

TEST_F(ChatStreamTest, ShortNonStreamAnswerSnippet) {
  upstream_.push(UpstreamReply::json("{\"e\":\"\xFF\"}", testing::Framing::kContentLength, true));
  const ChatOutcome outcome = serve();
  EXPECT_EQ(outcome.detail, "LLM returned non-SSE response. Snippet: '{\"e\":\"\xEF\xBF\xBD\"}'");
}

TEST_F(ChatStreamTest, Failures) {
  struct Case {
    const char* what;
    std::optional<UpstreamReply> reply;  // none: nothing listens
    bool stream_end;                     // the [DONE] event and the last chunk were written
    std::string detail;
  };
  SseOptions slow;
  slow.gap = 3s;
  UpstreamReply reset = UpstreamReply::sse({"a", "b"});
  reset.steps.resize(2);  // head and the first event only
  reset.end = UpstreamReply::End::kReset;
  UpstreamReply bad_utf8;
  bad_utf8.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: \xC3\x28\n");
  UpstreamReply cut_head;
  cut_head.send("HTTP/1.1 200 OK\r\n");
  UpstreamReply bad_chunk;
  bad_chunk.send(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "zz\r\ndata: x\n\n");
  std::vector<Case> cases;
  cases.push_back({"nothing listens", std::nullopt, false, "Cannot connect to LLM at 127.0.0.1:"});
  cases.push_back({"head cut off", std::move(cut_head), false,
                   "Connection closed while reading response headers"});
  cases.push_back({"idle past the response time-out", UpstreamReply::sse({"a", "b"}, slow), true,
                   "Streaming interrupted by idle timeout after 1 seconds"});
  cases.push_back({"reset mid-stream", std::move(reset), true,
                   "I/O error in SSE stream: Connection reset by peer"});
  cases.push_back({"a chunk size line that does not parse", std::move(bad_chunk), true,
                   "I/O error in SSE stream: Invalid chunk size header: 'zz'"});
  cases.push_back({"a line that is not UTF-8", std::move(bad_utf8), true,
                   "I/O error in SSE stream: stream did not contain valid UTF-8"});
  settings_.ai.llm_response_timeout_secs = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream;
    if (c.reply) upstream.push(std::move(*c.reply));
    settings_.ai.llm_port = c.reply ? upstream.port() : FakeUpstream::refused_port();
    testing::SocketPair pair;
    ConnReader reader(pair.server, 8192);
    ConnWriter writer(pair.server);
    const std::string body = R"({"stream": true, "messages": [{"role": "user", "content": "q"}]})";
    ASSERT_TRUE(pair.client_send(body));
    calls_ = Calls{};
    const ChatOutcome outcome =
        serve_chat(reader, writer, settings_, body.size(), 3, false, AccessLogRecord{}, memory_);
    const ClientStream stream = parse_stream(pair.client_received());
    EXPECT_EQ(stream.head, SSE_HEAD);
    EXPECT_EQ(stream.ended, c.stream_end);
    EXPECT_EQ(outcome.handler.record.status, 502);
    EXPECT_TRUE(outcome.handler.close);
    EXPECT_EQ(outcome.detail.substr(0, c.detail.size()), c.detail);
    EXPECT_EQ(calls_.recorded, 0);  // nothing is recorded on a 502
  }
}

TEST_F(ChatStreamTest, RequestThatDoesNotParseAgainIsRefusedBeforeTheHead) {
  // Each "\b" escape in the request is written again as "\u0008": three
  // million of them (6 MB) come back as 18 MB, past the parser's limit.
  std::string body = R"({"stream": true, "messages": [], "x": ")";
  for (int i = 0; i < 3'000'000; ++i) body += "\\b";
  body += "\"}";
  std::thread sender([&] { EXPECT_TRUE(pair_.client_send(body)); });
  const ChatOutcome outcome =
      serve_chat(reader_, writer_, settings_, body.size(), 3, false, AccessLogRecord{}, memory_);
  sender.join();
  const std::string error =
      "{\"error\": {\"message\": \"JSON Parse Error: Input document exceeds maximum allowed "
      "size\"}}";
  EXPECT_EQ(pair_.client_received(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(error.size()) + "\r\nConnection: close\r\n\r\n" + error);
  EXPECT_EQ(outcome.handler.record.status, 400);
  EXPECT_TRUE(outcome.handler.close);
  EXPECT_EQ(upstream_.requests().size(), 0u);
}

TEST_F(ChatStreamTest, ClientGoneBeforeTheHeadIs502) {
  const std::string body = R"({"stream": true})";
  ASSERT_TRUE(pair_.client_send(body));
  ASSERT_TRUE(reader_.fill().ok());  // the body waits in the reader
  pair_.client.close();
  const ChatOutcome outcome =
      serve_chat(reader_, writer_, settings_, body.size(), 3, false, AccessLogRecord{}, memory_);
  EXPECT_EQ(outcome.handler.record.status, 502);
  EXPECT_EQ(outcome.detail.substr(0, 27), "Failed flushing SSE headers");
  EXPECT_EQ(upstream_.requests().size(), 0u);  // never forwarded
}

TEST_F(ChatStreamTest, ClientGoneMidStreamKeepsThePartialAnswer) {
  // The second piece goes out only once the client has left.
  SseOptions options;
  options.send_done = false;
  UpstreamReply reply = UpstreamReply::sse({"first", "second"}, options);
  std::promise<void> client_left;
  ASSERT_EQ(reply.steps.size(), 4u);  // head, two events, the last chunk
  reply.steps[2].after = client_left.get_future().share();
  upstream_.push(std::move(reply));
  const std::string body = R"({"stream": true, "messages": [{"role": "user", "content": "q"}]})";
  ASSERT_TRUE(pair_.client_send(body));
  std::thread client([&] {
    // Leave once the first content event has arrived.
    std::string seen;
    while (seen.find("first") == std::string::npos) {
      seen += pair_.client_received();
      std::this_thread::sleep_for(10ms);
    }
    pair_.client.close();
    client_left.set_value();
  });
  const ChatOutcome outcome =
      serve_chat(reader_, writer_, settings_, body.size(), 3, false, AccessLogRecord{}, memory_);
  client.join();
  EXPECT_EQ(outcome.handler.record.status, 200);
  EXPECT_TRUE(outcome.handler.close);
  EXPECT_EQ(calls_.recorded, 1);
  EXPECT_EQ(calls_.answer, "first");
  // The upstream connection was ended.
  EXPECT_TRUE(upstream_.wait_for_close(0));
}

}  // namespace
}  // namespace larkspire
