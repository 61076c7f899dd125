/*
 * Tests the LLM upstream calls against a local fake server. The calls covered are the analysis
 * request body, raw_llm_request over a shared connection pool, and, in the second block,
 * forward_chat and open_chat_stream. Each test queues an UpstreamReply on a FakeUpstream and
 * compares the exact bytes the server received and the result, with errors folded into one string
 * prefixed "error: ". Helpers build heads, bodies and chunk size lines of an exact byte count, so
 * that each read bound can be hit exactly and then exceeded by one byte. raw_llm_request yields
 * the JSON object found in the model's content, while forward_chat yields the whole response
 * document, and extract_content takes the answer out of it.
 */
#include "api_handler/llm_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>

#include "api_handler/llm_content.h"
#include "api_handler/upstream_limits.h"
#include "json_parser/json_writer.h"
#include "support/fake_upstream.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using testing::completion_json;
using testing::FakeUpstream;
using testing::Framing;
using testing::UpstreamReply;
using Clock = std::chrono::steady_clock;

// Default settings for the fake: loopback host, its port, and a max_tokens of 4096 that tests may
// change.
LlmEndpointSettings endpoint_for(const FakeUpstream& upstream) {
  LlmEndpointSettings endpoint;
  endpoint.llm_host = "127.0.0.1";
  endpoint.llm_port = upstream.port();
  endpoint.llm_timeout_secs = 5;
  endpoint.llm_response_timeout_secs = 10;
  endpoint.max_tokens = 4096;
  return endpoint;
}

// A fresh pool per upstream, reaching it at the address the fake reports, with the shared flag
// starting false.
std::shared_ptr<UpstreamPool> pool_for(const FakeUpstream& upstream) {
  return UpstreamPool::create(upstream.address(), 5, std::make_shared<std::atomic<bool>>(false));
}

// An answer whose content is a fenced JSON object.
const std::string FENCED = completion_json("```json\n{\"keys\": [\"k\"], \"summary\": \"s\"}\n```");
// This is what raw_llm_request yields for FENCED: the object from inside the fence, as
// to_json_text writes it back.
const std::string FENCED_OBJECT = "{\"keys\": [\"k\"], \"summary\": \"s\"}";

// Success and failure fold into one string, so a single EXPECT_EQ checks either outcome.
std::string text_of(const Result<JsonValue>& result) {
  return result.is_ok() ? to_json_text(result.value()) : "error: " + result.error();
}

// A response head of exactly `size` bytes: the status line, `lines`, a
// header that pads it and the empty line.
std::string head_of_size(size_t size, std::string_view lines) {
  const std::string start = "HTTP/1.1 200 OK\r\n" + std::string(lines) + "X-Pad: ";
  // The head is the start, the padding, and the 4 bytes of the two CR LFs. For size 100 and a
  // 30-byte start, that is 66 'p's. size must be at least the start's length plus 4.
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// `json` with blanks after it up to exactly `size` bytes.
std::string padded(std::string json, size_t size) {
  // Trailing blanks keep the JSON valid while growing it to an exact size; a size below the length
  // would cut it.
  json.resize(size, ' ');
  return json;
}

// One chunk holding `data` whose size line is exactly `size` bytes long
// (the size in hex, an extension padding it, CR LF), then the last chunk.
std::string chunk_with_long_size_line(std::string_view data, size_t size) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx", data.size());
  // The hex, the ';', the padding and the CR LF add up to size. For 39 bytes of data ('27' in hex)
  // and size 20, the padding is 20 - 2 - 1 - 2 = 15.
  return std::string(hex) + ";" + std::string(size - std::strlen(hex) - 1 - 2, 'p') + "\r\n" +
         std::string(data) + "\r\n0\r\n\r\n";
}

// The expected messages are built from the limit constants, so the tests follow any change to the
// bounds.
const std::string HEAD_TOO_LARGE =
    "Response head exceeds " + std::to_string(UPSTREAM_MAX_HEAD_BYTES) + " bytes";
const std::string BODY_TOO_LARGE =
    "Response body exceeds " + std::to_string(UPSTREAM_MAX_BODY_BYTES) + " bytes";
const std::string LINE_TOO_LONG =
    "Line exceeds " + std::to_string(UPSTREAM_MAX_LINE_BYTES) + " bytes";

TEST(AnalysisRequestBody, IsTheFixedTemplate) {
  // The body is compared byte for byte, whitespace included. The prompt is JSON-escaped, with its
  // quotes and its newline written as escapes.
  EXPECT_EQ(analysis_request_body(512, "Say \"hi\"\n"),
            "{\n"
            "            \"model\": \"default\",\n"
            "            \"max_tokens\": 512,\n"
            "            \"temperature\": 0.00,\n"
            "            \"chat_template_kwargs\": {\"enable_thinking\": false},\n"
            "            \"messages\": [\n"
            "                {\n"
            "                    \"role\": \"user\",\n"
            "                    \"content\": \"Say \\\"hi\\\"\\n\"\n"
            "                }\n"
            "            ]\n"
            "        }");
  // max_tokens is written as given, even when negative.
  EXPECT_NE(analysis_request_body(-3, "").find("\"max_tokens\": -3,"), std::string::npos);
}

TEST(RawLlmRequest, SendsTheExactRequestAndReturnsTheObject) {
  FakeUpstream upstream;
  upstream.push(UpstreamReply::json(FENCED, Framing::kContentLength, true));
  auto pool = pool_for(upstream);
  LlmEndpointSettings endpoint = endpoint_for(upstream);
  endpoint.max_tokens = 100;
  const Result<JsonValue> result = raw_llm_request(*pool, endpoint, "Q \"x\"");
  EXPECT_EQ(text_of(result), FENCED_OBJECT);

  const std::string body = analysis_request_body(100, "Q \"x\"");
  // The pooled request puts the pool's host:port in Host, asks for JSON and keeps the connection
  // alive. Content-Length counts only the body.
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: " + upstream.address() +
                           "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                           "Connection: keep-alive\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0], head + body);
  // The connection went back to the pool; the CR LF after the body, not
  // counted in Content-Length, shows once it closes.
  EXPECT_EQ(pool->idle_count(), 1u);
  pool->shutdown();
  ASSERT_TRUE(upstream.wait_for_close(0));
  EXPECT_EQ(upstream.received(0), head + body + "\r\n");
}

TEST(RawLlmRequest, MissingMaxTokensSends512) {
  FakeUpstream upstream;
  upstream.push(UpstreamReply::json(FENCED));
  auto pool = pool_for(upstream);
  LlmEndpointSettings endpoint = endpoint_for(upstream);
  // With max_tokens unset, the body carries 512.
  endpoint.max_tokens.reset();
  ASSERT_TRUE(raw_llm_request(*pool, endpoint, "q").is_ok());
  EXPECT_NE(upstream.requests()[0].find("\"max_tokens\": 512,"), std::string::npos);
}

TEST(RawLlmRequest, KeepAliveConnectionServesTheNextRequest) {
  FakeUpstream upstream;
  // Every request gets the same chunked default reply.
  upstream.set_default(UpstreamReply::json(FENCED, Framing::kChunked, true));
  auto pool = pool_for(upstream);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint_for(upstream), "q")), FENCED_OBJECT);
  }
  EXPECT_EQ(upstream.requests().size(), 3u);
  // Three requests over one connection: each exchange has to stop exactly at the end of its
  // chunked body for the next one to read its own response.
  EXPECT_EQ(upstream.connection_count(), 1u);
}

TEST(RawLlmRequest, ResponseFramings) {
  const std::string answer = completion_json("{\"a\": 1}");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string response;
  };
  // Header names match in any case, and the length may carry a '+' and extra blanks. Chunk sizes
  // are hex in either case, with extensions ignored; "A" is the 10 bytes of the first piece.
  // Without a space after the colon, Transfer-Encoding is not recognised, and Content-Length
  // frames the body. A head with no usable framing header makes the body run to the close, and the
  // status code is not checked.
  const Case cases[] = {
      {"Content-Length",
       head + "Content-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer},
      {"Content-Length in any case, '+' sign",
       head + "CONTENT-LENGTH:  +" + std::to_string(answer.size()) + "\r\n\r\n" + answer},
      {"chunked, upper-case hex and extensions", head + "Transfer-Encoding: chunked\r\n\r\n" +
                                                     "A;x=1\r\n" + answer.substr(0, 10) + "\r\n" +
                                                     testing::chunked(answer.substr(10), 7)},
      {"chunked, header in any case",
       head + "TRANSFER-ENCODING: Chunked\r\n\r\n" + testing::chunked(answer, 5)},
      {"no length: read until close", head + "\r\n" + answer},
      {"Transfer-Encoding without a space is not chunked: the length frames",
       head + "Transfer-Encoding:chunked\r\nContent-Length: " + std::to_string(answer.size()) +
           "\r\n\r\n" + answer},
      {"unparsable length: read until close", head + "Content-Length: many\r\n\r\n" + answer},
      {"a blank line of white space ends the head", head + "  \r\n" + answer},
      {"any status is decoded alike", "HTTP/1.1 503 Busy\r\nContent-Length: " +
                                          std::to_string(answer.size()) + "\r\n\r\n" + answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream;
    upstream.push(UpstreamReply().send(c.response));
    auto pool = pool_for(upstream);
    // A fresh upstream and pool for each case, so no connection carries over.
    EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint_for(upstream), "q")), "{\"a\": 1}");
  }
}

TEST(RawLlmRequest, ResponseArrivingInPieces) {
  // Every framing read across several socket reads: the head, size lines,
  // data and the CR LF after it each cut in the middle.
  const std::string answer = completion_json("{\"a\": 1}");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string chunked_body = "1" + std::string("0\r\n") + answer.substr(0, 16) + "\r\n" +
                                   testing::chunked(answer.substr(16), 9);
  const std::string framings[] = {
      head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body,
      head + "Content-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer,
      head + "\r\n" + answer,
  };
  for (const std::string& response : framings) {
    SCOPED_TRACE(response.substr(head.size(), 30));
    UpstreamReply reply;
    // Seven-byte pieces 5 ms apart put cuts inside the head, the size lines, the data and the CR
    // LFs after the data.
    for (size_t at = 0; at < response.size(); at += 7) reply.send(response.substr(at, 7), 5ms);
    FakeUpstream upstream;
    upstream.push(std::move(reply));
    auto pool = pool_for(upstream);
    EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint_for(upstream), "q")), "{\"a\": 1}");
  }
}

// Transport failures come back as failed reads, while failures decoding a complete response carry
// their own prefixes.
TEST(RawLlmRequest, Failures) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* what;
    UpstreamReply reply;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"closed before the end of the head", UpstreamReply().send(head),
       "Read from LLM socket failed: Connection closed while reading response headers"});
  cases.push_back({"closed inside a body of known length",
                   UpstreamReply().send(head + "Content-Length: 100\r\n\r\n{\"a\""),
                   "Read from LLM socket failed: Connection closed before the end of the "
                   "response body"});
  cases.push_back({"chunk size of two letters z",
                   UpstreamReply().send(head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"),
                   "Read from LLM socket failed: Invalid chunk size header: 'zz'"});
  cases.push_back({"reset by the server",
                   [&head] {
                     // The reset end is a field set after construction, so the reply is built in a
                     // lambda to fit the initializer.
                     UpstreamReply r = UpstreamReply().send(head);
                     r.end = UpstreamReply::End::kReset;
                     return r;
                   }(),
                   "Read from LLM socket failed: Connection reset by peer"});
  cases.push_back({"not JSON", UpstreamReply().send(head + "\r\n<html>"),
                   "Invalid API Response Structure: Invalid start of value"});
  // A 500 status is no error by itself: the body is decoded, has no choices, and extract_content
  // gives nothing.
  cases.push_back({"an error document without choices",
                   UpstreamReply().send("HTTP/1.1 500 Internal Server Error\r\n\r\n"
                                        "{\"error\": {\"message\": \"boom\"}}"),
                   "Empty model output"});
  cases.push_back(
      {"blank content", UpstreamReply::json(completion_json(" \n ")), "Empty model output"});
  // With no braces, the whole content is parsed as JSON and fails at its first letter.
  cases.push_back({"content without braces", UpstreamReply::json(completion_json("plain words")),
                   "Invalid State JSON in content: Invalid start of value"});
  cases.push_back({"a broken object", UpstreamReply::json(completion_json("{\"a\": }")),
                   "Invalid State JSON in content: Invalid start of value"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream;
    upstream.push(std::move(c.reply));
    auto pool = pool_for(upstream);
    EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint_for(upstream), "q")), "error: " + c.error);
    // A failed read discards the connection; a decoding failure after a
    // complete response returns it.
    EXPECT_EQ(pool->lent_count(), 0u);
  }
}

TEST(RawLlmRequest, ReadsAreBounded) {
  // A head, a chunk size line or a body exactly at its bound is read; one
  // byte more fails the exchange as a failed read.
  const std::string answer = completion_json("{\"a\": 1}");
  const std::string ok = "{\"a\": 1}";
  const std::string failed = "error: Read from LLM socket failed: ";
  const size_t head = UPSTREAM_MAX_HEAD_BYTES;
  const size_t body = UPSTREAM_MAX_BODY_BYTES;
  const auto with_length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  const std::string plain = "HTTP/1.1 200 OK\r\n";
  const std::string chunked_head = plain + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string response;
    std::string result;
  };
  // Each pair sends the size at the bound, which succeeds, then one byte more, which fails.
  // Chunked and close-delimited bodies fail as the count passes the bound. The size line's bound
  // includes its CR LF, as chunk_with_long_size_line counts it.
  const Case cases[] = {
      {"a head of the bound", head_of_size(head, with_length(answer.size())) + answer, ok},
      {"one byte more", head_of_size(head + 1, with_length(answer.size())) + answer,
       failed + HEAD_TOO_LARGE},
      {"a body of the bound by its length",
       plain + with_length(body) + "\r\n" + padded(answer, body), ok},
      {"one byte more: refused before it is read",
       plain + with_length(body + 1) + "\r\n" + padded(answer, body + 1), failed + BODY_TOO_LARGE},
      {"a chunked body of the bound",
       chunked_head + testing::chunked(padded(answer, body), 1 << 20), ok},
      {"one byte more", chunked_head + testing::chunked(padded(answer, body + 1), 1 << 20),
       failed + BODY_TOO_LARGE},
      {"a body of the bound read until close", plain + "\r\n" + padded(answer, body), ok},
      {"one byte more", plain + "\r\n" + padded(answer, body + 1), failed + BODY_TOO_LARGE},
      {"a chunk size line of the bound",
       chunked_head + chunk_with_long_size_line(answer, UPSTREAM_MAX_LINE_BYTES), ok},
      {"one byte more",
       chunked_head + chunk_with_long_size_line(answer, UPSTREAM_MAX_LINE_BYTES + 1),
       failed + LINE_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream;
    upstream.push(UpstreamReply().send(c.response));
    auto pool = pool_for(upstream);
    EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint_for(upstream), "q")), c.result);
    // Even a failure at a bound leaves no connection lent.
    EXPECT_EQ(pool->lent_count(), 0u);
  }
}

TEST(RawLlmRequest, FailedReadOfTheTrailerLineIsIgnored) {
  // The body is complete with the zero-size chunk; the server then resets
  // the connection instead of sending the line that ends the trailer.
  const std::string answer = completion_json("{\"a\": 1}");
  // The chunked body less its last two bytes, the CR LF that would end the trailer.
  UpstreamReply reply =
      UpstreamReply().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           testing::chunked(answer).substr(0, testing::chunked(answer).size() - 2));
  reply.end = UpstreamReply::End::kReset;
  FakeUpstream upstream;
  upstream.push(std::move(reply));
  auto pool = pool_for(upstream);
  EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint_for(upstream), "q")), "{\"a\": 1}");
}

TEST(RawLlmRequest, ReasoningContentIsUsedWhenContentIsEmpty) {
  FakeUpstream upstream;
  // The content is empty, so the object comes from the JSON in reasoning_content.
  upstream.push(
      UpstreamReply::json("{\"choices\": [{\"message\": {\"content\": \"\", \"reasoning_content\": "
                          "\"{\\\"r\\\": 2}\"}}]}"));
  auto pool = pool_for(upstream);
  EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint_for(upstream), "q")), "{\"r\": 2}");
}

TEST(RawLlmRequest, InvalidUtf8InTheBodyIsReplaced) {
  FakeUpstream upstream;
  upstream.push(UpstreamReply::json(completion_json("{\"t\": \"a\xFF\"}")));
  auto pool = pool_for(upstream);
  // The byte 0xFF becomes U+FFFD, encoded as EF BF BD, and the request still succeeds.
  EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint_for(upstream), "q")),
            "{\"t\": \"a\xEF\xBF\xBD\"}");
}

TEST(RawLlmRequest, SilentServerTimesOut) {
  FakeUpstream upstream;
  upstream.push(UpstreamReply::silence(10s));
  auto pool = pool_for(upstream);
  LlmEndpointSettings endpoint = endpoint_for(upstream);
  // A one-second response time-out against ten seconds of silence.
  endpoint.llm_response_timeout_secs = 1;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint, "q")), "error: LLM response timed out");
  // This lower bound has 100 ms of slack and shows that the call waited for the time-out rather
  // than failing at once.
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(pool->live_count(), 0u);  // discarded
}

TEST(RawLlmRequest, ZeroResponseTimeoutWaitsAsLongAsItTakes) {
  // The pool probes a connection with a short receive time-out before
  // lending it; a response time-out of 0 must not inherit that.
  FakeUpstream upstream;
  upstream.push(UpstreamReply().send(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(FENCED.size()) + "\r\n\r\n" + FENCED,
      700ms));
  auto pool = pool_for(upstream);
  LlmEndpointSettings endpoint = endpoint_for(upstream);
  // A time-out of 0 sets no limit; the reply arrives 700 ms after the request.
  endpoint.llm_response_timeout_secs = 0;
  EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint, "q")), FENCED_OBJECT);
}

UpstreamReply slow_answer(std::chrono::milliseconds pause) {
  UpstreamReply reply;
  reply.send(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(FENCED.size()) + "\r\n\r\n" + FENCED,
      pause);
  // Keeping the connection open lets the pool reuse it for the next request.
  reply.end = UpstreamReply::End::kKeepAlive;
  return reply;
}

TEST(RawLlmRequest, SecondRequestWaitsForTheFirstAndGivesUpAfterFiveSeconds) {
  FakeUpstream upstream;
  // Seven seconds outlasts the second caller's wait, which the 4900 ms bound and the message show
  // to be about five seconds with one pooled connection.
  upstream.push(slow_answer(7s));  // longer than the second caller waits
  auto pool = pool_for(upstream);
  const LlmEndpointSettings endpoint = endpoint_for(upstream);
  auto first =
      std::async(std::launch::async, [&] { return raw_llm_request(*pool, endpoint, "1"); });
  ASSERT_TRUE(upstream.wait_for_requests(1));
  const Clock::time_point start = Clock::now();
  // This call runs while the first request holds the only connection.
  const Result<JsonValue> second = raw_llm_request(*pool, endpoint, "2");
  EXPECT_GE(Clock::now() - start, 4900ms);
  EXPECT_EQ(text_of(second),
            "error: All 1 pooled connections busy for " + upstream.address() + ". Timed out.");
  EXPECT_EQ(text_of(first.get()), FENCED_OBJECT);
  // The second request never reached the upstream.
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST(RawLlmRequest, SecondRequestRunsOnceTheFirstIsDone) {
  FakeUpstream upstream;
  upstream.push(slow_answer(1s));
  // The second reply serves the second request on the connection the first one returns.
  upstream.push(slow_answer(0ms));
  auto pool = pool_for(upstream);
  const LlmEndpointSettings endpoint = endpoint_for(upstream);
  auto first =
      std::async(std::launch::async, [&] { return raw_llm_request(*pool, endpoint, "1"); });
  ASSERT_TRUE(upstream.wait_for_requests(1));
  // This waits about one second for the first request, then succeeds.
  EXPECT_EQ(text_of(raw_llm_request(*pool, endpoint, "2")), FENCED_OBJECT);
  EXPECT_EQ(text_of(first.get()), FENCED_OBJECT);
  EXPECT_EQ(upstream.connection_count(), 1u);  // one after the other, on one connection
}

TEST(RawLlmRequest, UnregisteredPoolIsAnError) {
  // This test program never fills the pool registry.
  LlmEndpointSettings endpoint;
  // Without a pool argument, the call looks up the registered pool, and none is registered here.
  EXPECT_EQ(text_of(raw_llm_request(endpoint, "q")),
            "error: Connection pool not initialized. Cannot proceed with raw LLM request.");
}

TEST(RawLlmRequest, PoolErrorsAreReturnedAsTheyAre) {
  auto pool = UpstreamPool::create("127.0.0.1:" + std::to_string(FakeUpstream::refused_port()), 5,
                                   std::make_shared<std::atomic<bool>>(false));
  // The pool's address is used, not the default endpoint's, and the connect failure passes through
  // unchanged.
  EXPECT_EQ(text_of(raw_llm_request(*pool, LlmEndpointSettings{}, "q")),
            "error: Cannot connect to LLM at " + pool->address_text());
  pool->shutdown();
  // Once shut down, the pool answers with its own error.
  EXPECT_EQ(text_of(raw_llm_request(*pool, LlmEndpointSettings{}, "q")),
            "error: Pool is shutting down");
}

}  // namespace
}  // namespace larkspire

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using testing::completion_json;
using testing::FakeUpstream;
using testing::Framing;
using testing::UpstreamReply;

// forward_chat returns the whole response document, so the answer is taken out with
// extract_content.
std::string answer_of(const Result<JsonValue>& result) {
  return result.is_ok() ? extract_content(result.value()) : "error: " + result.error();
}

// Loopback settings shared by the forward_chat and open_chat_stream tests.
LlmEndpointSettings chat_endpoint(uint16_t port) {
  LlmEndpointSettings ai;
  ai.llm_host = "127.0.0.1";
  ai.llm_port = port;
  ai.llm_timeout_secs = 5;
  ai.llm_response_timeout_secs = 10;
  return ai;
}

TEST(ForwardChat, SendsTheExactRequest) {
  FakeUpstream upstream;
  const std::string body = "{\"messages\": []}";
  // No reply is queued, so the fake's default answers, with content "ok".
  EXPECT_EQ(answer_of(forward_chat(chat_endpoint(upstream.port()), body)), "ok");
  // Unlike the pooled request, Host has no port, there is no Accept header, and Connection: close
  // follows Content-Length.
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0], request);
  ASSERT_TRUE(upstream.wait_for_close(0));
  // The CR LF after the body shows here too, once the connection has closed.
  EXPECT_EQ(upstream.received(0), request + "\r\n");
}

TEST(ForwardChat, ResponseFramings) {
  const std::string answer = completion_json("hello");
  struct Case {
    const char* what;
    UpstreamReply reply;
  };
  // Five framings of the same answer; with no HTTP head at all, the whole response is parsed as
  // the body.
  Case cases[] = {
      {"Content-Length", UpstreamReply::json(answer, Framing::kContentLength)},
      {"close-delimited", UpstreamReply::json(answer, Framing::kCloseDelimited)},
      // Decoded before parsing: without that the answer would be lost.
      {"chunked", UpstreamReply::json(answer, Framing::kChunked)},
      {"chunked, one byte per chunk",
       UpstreamReply().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            testing::chunked(answer, 1))},
      {"no head at all: the whole response is the body", UpstreamReply().send(answer)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream;
    upstream.push(std::move(c.reply));
    EXPECT_EQ(answer_of(forward_chat(chat_endpoint(upstream.port()), "{}")), "hello");
  }
}

TEST(ForwardChat, Failures) {
  struct Case {
    const char* what;
    UpstreamReply reply;
    std::string error;
  };
  std::vector<Case> cases;
  // An empty response leaves an empty JSON document to parse.
  cases.push_back(
      {"empty response", UpstreamReply(), "Invalid JSON from LLM: Empty JSON document"});
  cases.push_back({"body not JSON", UpstreamReply().send("HTTP/1.1 200 OK\r\n\r\n<html>"),
                   "Invalid JSON from LLM: Invalid start of value"});
  // Unlike raw_llm_request, forward_chat rejects a body that is not UTF-8 rather than replacing
  // the byte.
  cases.push_back({"body not UTF-8", UpstreamReply().send("HTTP/1.1 200 OK\r\n\r\n\"\xFF\""),
                   "Response body is not valid UTF-8"});
  // Without a head, bytes that are not UTF-8 fail with a message about headers, not about the
  // body.
  cases.push_back(
      {"no head, not UTF-8", UpstreamReply().send("\xFF"), "No headers found in response"});
  cases.push_back(
      {"bad chunk size",
       UpstreamReply().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
       "Read error: Invalid chunk size header: 'zz'"});
  cases.push_back(
      {"chunked body cut off",
       UpstreamReply().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{}"),
       "Read error: Connection closed before the end of the chunked body"});
  // The silence outlasts the one-second time-out set below. The message is the system's text for
  // the error the timed-out receive reports.
  cases.push_back({"silent past the response time-out", UpstreamReply::silence(10s),
                   "Read error: Resource temporarily unavailable"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream;
    upstream.push(std::move(c.reply));
    LlmEndpointSettings ai = chat_endpoint(upstream.port());
    // Every case gets the one-second time-out, so the silent case ends quickly.
    ai.llm_response_timeout_secs = 1;
    EXPECT_EQ(answer_of(forward_chat(ai, "{}")), "error: " + c.error);
  }
}

TEST(ForwardChat, ReadsAreBounded) {
  // Read until the server closes, but no further than a head and a body
  // of their bounds: one byte more fails the exchange as a read error.
  const std::string answer = completion_json("hello");
  const std::string failed = "error: Read error: ";
  const size_t body = UPSTREAM_MAX_BODY_BYTES;
  const std::string plain = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string response;
    std::string result;
  };
  // The same pairs as for raw_llm_request, plus a response with no head, which is counted whole
  // against the body bound.
  const Case cases[] = {
      {"a head of the bound", head_of_size(UPSTREAM_MAX_HEAD_BYTES, "") + answer, "hello"},
      {"one byte more", head_of_size(UPSTREAM_MAX_HEAD_BYTES + 1, "") + answer,
       failed + HEAD_TOO_LARGE},
      {"a body of the bound", plain + padded(answer, body), "hello"},
      {"one byte more", plain + padded(answer, body + 1), failed + BODY_TOO_LARGE},
      {"a chunked body of the bound",
       chunked_head + testing::chunked(padded(answer, body), 1 << 20), "hello"},
      {"one byte more", chunked_head + testing::chunked(padded(answer, body + 1), 1 << 20),
       failed + BODY_TOO_LARGE},
      {"no head: a response of the bound", padded(answer, body), "hello"},
      {"one byte more", padded(answer, body + 1), failed + BODY_TOO_LARGE},
      {"a chunk size line of the bound",
       chunked_head + chunk_with_long_size_line(answer, UPSTREAM_MAX_LINE_BYTES), "hello"},
      {"one byte more",
       chunked_head + chunk_with_long_size_line(answer, UPSTREAM_MAX_LINE_BYTES + 1),
       failed + LINE_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream;
    upstream.push(UpstreamReply().send(c.response));
    EXPECT_EQ(answer_of(forward_chat(chat_endpoint(upstream.port()), "{}")), c.result);
  }
}

TEST(ForwardChat, ChunkedAnswerEndsAtItsLastChunk) {
  // The upstream keeps the connection after the body: reading stops at the
  // end of the chunked body instead of waiting for the close, which a
  // missing response time-out would make endless.
  const std::string answer = completion_json("hello");
  UpstreamReply reply = UpstreamReply::json(answer, Framing::kChunked);
  std::promise<void> let_close;
  // An extra step sends nothing and waits on the shared future, holding the connection open until
  // the test lets it close.
  reply.steps.push_back({0ms, "", let_close.get_future().share()});
  FakeUpstream upstream;
  upstream.push(std::move(reply));
  LlmEndpointSettings ai = chat_endpoint(upstream.port());
  ai.llm_response_timeout_secs = 0;
  auto answered = std::async(std::launch::async, [&] { return forward_chat(ai, "{}"); });
  // Only a reader that waits for the close takes this long; it is then let
  // go so that the test ends.
  const bool returned_first = answered.wait_for(60s) == std::future_status::ready;
  // This is released whether or not the call returned, so the upstream and the async call can both
  // finish.
  let_close.set_value();
  EXPECT_EQ(answer_of(answered.get()), "hello");
  EXPECT_TRUE(returned_first) << "forward_chat waited for the upstream to close";
}

TEST(ForwardChat, UnreachableOrUnusableAddress) {
  // A refused connection reports the system's reason.
  EXPECT_EQ(answer_of(forward_chat(chat_endpoint(FakeUpstream::refused_port()), "{}")),
            "error: Connection failed: Connection refused");
  LlmEndpointSettings named = chat_endpoint(5005);
  // Only numeric addresses are accepted; a host name is not resolved.
  named.llm_host = "localhost";
  EXPECT_EQ(answer_of(forward_chat(named, "{}")),
            "error: Connection failed: not a numeric IP address and port");
}

TEST(OpenChatStream, SendsTheExactRequestAndKeepsBytesPastTheHead) {
  FakeUpstream upstream;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  // Head and the first event arrive together: the event must not be lost.
  upstream.push(UpstreamReply().send(head + "data: first\n\n"));
  const std::string body = "{\"stream\": true}";
  // header_block holds exactly the head through its empty line, and bytes that arrived with it
  // stay buffered in the reader.
  Result<std::unique_ptr<ChatStream>> stream =
      open_chat_stream(chat_endpoint(upstream.port()), body);
  ASSERT_TRUE(stream.is_ok()) << stream.error();
  EXPECT_EQ(stream.value()->header_block, head);
  std::string rest;
  // Reading stops when the upstream closes (0 bytes) or a read fails; the reader then holds
  // everything after the head.
  for (;;) {
    const IoResult read = stream.value()->reader().fill();
    if (!read.ok() || read.bytes == 0) break;
  }
  rest = std::string(stream.value()->reader().buffered());
  EXPECT_EQ(rest, "data: first\n\n");
  // The stream request asks for text/event-stream and, unlike forward_chat, sends no Connection
  // header.
  EXPECT_EQ(upstream.requests()[0],
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nAccept: text/event-stream\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(OpenChatStream, Failures) {
  {
    const uint16_t port = FakeUpstream::refused_port();
    // The error names the host and port as they were given.
    EXPECT_EQ(
        open_chat_stream(chat_endpoint(port), "{}").error(),
        "Cannot connect to LLM at 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  }
  {
    LlmEndpointSettings named = chat_endpoint(5005);
    named.llm_host = "localhost";
    EXPECT_EQ(open_chat_stream(named, "{}").error(),
              "Cannot connect to LLM at localhost:5005: not a numeric IP address and port");
  }
  {
    FakeUpstream upstream;
    // A head that never reaches its empty line before the close.
    upstream.push(UpstreamReply().send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"));
    EXPECT_EQ(open_chat_stream(chat_endpoint(upstream.port()), "{}").error(),
              "Connection closed while reading response headers");
  }
  {
    FakeUpstream upstream;
    upstream.push(UpstreamReply::silence(10s));
    LlmEndpointSettings ai = chat_endpoint(upstream.port());
    ai.llm_response_timeout_secs = 1;
    // A silent upstream fails while the head is being read, after the one-second time-out.
    EXPECT_EQ(open_chat_stream(ai, "{}").error(),
              "Header read error: Resource temporarily unavailable");
  }
}

TEST(OpenChatStream, HeadIsBounded) {
  const std::string lines = "Content-Type: text/event-stream\r\n";
  {
    FakeUpstream upstream;
    // A head exactly at the bound, with an event after it, opens the stream; one byte more fails.
    const std::string head = head_of_size(UPSTREAM_MAX_HEAD_BYTES, lines);
    upstream.push(UpstreamReply().send(head + "data: first\n\n"));
    Result<std::unique_ptr<ChatStream>> stream =
        open_chat_stream(chat_endpoint(upstream.port()), "{}");
    ASSERT_TRUE(stream.is_ok()) << stream.error();
    EXPECT_EQ(stream.value()->header_block, head);
  }
  {
    FakeUpstream upstream;
    upstream.push(
        UpstreamReply().send(head_of_size(UPSTREAM_MAX_HEAD_BYTES + 1, lines) + "data: x\n\n"));
    EXPECT_EQ(open_chat_stream(chat_endpoint(upstream.port()), "{}").error(),
              "Header read error: " + HEAD_TOO_LARGE);
  }
}

}  // namespace
}  // namespace larkspire
