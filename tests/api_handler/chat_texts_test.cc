// The fixed texts clients parse, pinned byte for byte. The other endpoint
// tests compare against these functions, so only this file catches a
// change in the texts themselves.
#include "api_handler/chat_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspire {
namespace {

// The whole header block is compared as one string, so header order, each CR LF and the blank line
// that ends the head are all pinned, along with the chunked transfer encoding and the closing
// connection.
TEST(ChatTexts, EventStreamHead) {
  EXPECT_EQ(SSE_HEAD,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
            "no-cache\r\nX-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\nConnection: "
            "close\r\n\r\n");
  EXPECT_EQ(STREAM_DONE_EVENT, "data: [DONE]\n\n");
}

TEST(ChatTexts, StreamChunkEvent) {
  const std::string V = "1700000000123";
  // Escaping turns each quote into backslash-quote and the newline into backslash-n, so "Hi
  // \"you\"\n" must come out as T.
  const std::string T = "Hi \\\"you\\\"\\n";  // the content below, escaped
  // The single number passed to stream_chunk_event appears twice, after "chatcmpl-" and as
  // "created", and finish_reason is the JSON null rather than a string.
  const std::string expected =
      std::string("data: ") + "{\"id\":\"chatcmpl-" + V +
      "\",\"object\":\"chat.completion.chunk\",\"created\":" + V +
      ",\"model\":\"local-agent-v1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + T +
      "\"},\"finish_reason\":null}]}" + "\n\n";
  EXPECT_EQ(stream_chunk_event(1700000000123, "Hi \"you\"\n"), expected);
}

TEST(ChatTexts, CompletionBody) {
  const std::string M = "1700000000123";
  const std::string S = "1700000000";
  const std::string T = "Hi \\\"you\\\"\\n";  // the answer below, escaped
  const std::string N = "2";
  // The body is indented with fixed runs of spaces, which are part of the pinned text, so
  // reformatting the builder breaks this test; prompt_tokens is always 0 and total_tokens repeats
  // completion_tokens.
  const std::string expected =
      "{\n        \"id\": \"chatcmpl-" + M +
      "\",\n        \"object\": \"chat.completion\",\n        \"created\": " + S +
      ",\n        \"model\": \"local-agent-v1\",\n        \"choices\": [\n            {\n        "
      "        \"index\": 0,\n                \"message\": {\n                    \"role\": "
      "\"assistant\",\n                    \"content\": \"" +
      T +
      "\"\n                },\n                \"finish_reason\": \"stop\"\n            }\n     "
      "   ],\n        \"usage\": {\n            \"prompt_tokens\": 0,\n            "
      "\"completion_tokens\": " +
      N + ",\n            \"total_tokens\": " + N + "\n        }\n    }";
  // The first number goes into the id and the second into "created", unlike the chunk event where
  // one value fills both.
  EXPECT_EQ(completion_body(1700000000123, 1700000000, "Hi \"you\"\n", 2), expected);
}

TEST(ChatTexts, ErrorBody) {
  // The message gets the same quote escaping as chat content before it is wrapped.
  EXPECT_EQ(error_body("Bad \"x\""), "{\"error\": {\"message\": \"Bad \\\"x\\\"\"}}");
}

TEST(ChatTexts, TokenEstimateCountsCharactersNotBytes) {
  struct Case {
    const char* text;
    uint64_t tokens;
  };
  // The estimate is characters divided by four, rounded down: "abcd" gives 4/4 = 1 and "abc" gives
  // 0, while counting bytes would give 13/4 = 3 and 16/4 = 4 for the two multi-byte cases.
  const Case cases[] = {
      {"", 0},
      {"abc", 0},  // rounded down
      {"abcd", 1},
      {"ab\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "cd",
       1},  // 7 characters in 13 bytes
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1},  // 4 in 16 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(estimate_tokens(c.text), c.tokens);
  }
}

}  // namespace
}  // namespace larkspire
