/*
 * Tests the HTTP helpers for error pages, response heads and chunked bodies. Error pages are
 * checked twice: once as exact byte strings built by error_page_body and error_page_response, and
 * once as they arrive at the client end of a SocketPair after write_error_page and a ConnWriter.
 * ResponseHead tests pin the header order and the rule that chunked encoding drops Content-Length.
 * Chunk tests pin the hexadecimal size line and the final zero-length chunk.
 */
#include "web/http_infra.h"

#include <gtest/gtest.h>

#include "web/socket_pair.h"

namespace larkspire {
namespace {

using testing::SocketPair;

TEST(ErrorPage, NotFoundBytesAreExact) {
  const std::string body =
      "<html>\n<head><title>404</title></head>\n<body bgcolor=\"white\">\n"
      "<center><h1>404 Resource Not Found</h1></center>\n<hr><center>orvane</center>\n"
      "</body>\n</html>";
  EXPECT_EQ(error_page_body(404, "Resource Not Found"), body);
  // The full response is the status line, Content-Type, a Content-Length equal to the body's size,
  // Connection: close, a blank line, then the body.
  EXPECT_EQ(error_page_response(404, "Not Found", "Resource Not Found"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST(ErrorPage, ContentLengthCountsBytesNotCharacters) {
  // The message ends in a two-byte UTF-8 sequence, so "caf" plus those bytes is 5 bytes but 4
  // characters. The header must give 5, which is what std::string::size counts.
  const std::string response = error_page_response(500, "Internal", "caf\xC3\xA9");
  const std::string body = error_page_body(500, "caf\xC3\xA9");
  EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
}

TEST(ErrorPage, WrittenAndFlushedThroughTheWriter) {
  SocketPair pair;
  ConnWriter writer(pair.server);
  write_error_page(writer, HTTP_TOO_MANY_REQUESTS);
  // No flush call comes before this read, and client_received does not wait, so write_error_page
  // must push the whole page to the socket itself.
  EXPECT_EQ(pair.client_received(), error_page_response(429, "Too Many Requests", "Slow down"));
}

TEST(ErrorPage, ClientGoneIsIgnored) {
  SocketPair pair;
  // The client end is closed before anything is written, so the server's write has no reader.
  pair.client.close();
  ConnWriter writer(pair.server);
  write_error_page(writer, HTTP_INTERNAL_ERROR);  // must neither fail loudly nor raise SIGPIPE
  EXPECT_TRUE(writer.client_gone());
}

TEST(ResponseHead, HeadersInCallerOrder) {
  ResponseHead head(200, "OK");
  // Headers come out in the order of the calls, and finish adds the blank line that ends the head.
  head.content_type("text/plain").header("X-A", "1").content_length(5).connection_close().finish();
  EXPECT_EQ(head.bytes(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n"
            "Content-Length: 5\r\nConnection: close\r\n\r\n");
}

TEST(ResponseHead, ChunkedSuppressesContentLength) {
  ResponseHead head(200, "OK");
  // content_length is called after chunked, and it still adds no header.
  head.chunked().content_length(5).finish();
  EXPECT_EQ(head.bytes(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
}

TEST(WriteChunk, SizeLineIsLowerCaseHexWithoutLeadingZeros) {
  struct Case {
    size_t size;
    const char* size_line;
  };
  // The cases sit where the digit count changes: 15 gives "f" and 16 gives "10". 4096 is 0x1000,
  // which shows that no leading zeros are padded in.
  const Case cases[] = {
      {1, "1"}, {10, "a"}, {15, "f"}, {16, "10"}, {255, "ff"}, {4096, "1000"}, {65535, "ffff"},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    ConnWriter writer(pair.server);
    const std::string payload(c.size, 'x');
    ASSERT_TRUE(write_chunk(writer, payload).is_ok());
    // write_chunk alone may leave bytes buffered, so the test flushes before it reads.
    ASSERT_TRUE(writer.flush().is_ok());
    EXPECT_EQ(pair.client_received(), std::string(c.size_line) + "\r\n" + payload + "\r\n")
        << c.size;
  }
}

TEST(WriteChunk, LastChunkEndsTheBodyAndFlushes) {
  SocketPair pair;
  ConnWriter writer(pair.server);
  ASSERT_TRUE(write_chunk(writer, "abc").is_ok());
  // No explicit flush follows, so write_last_chunk must send its "0\r\n\r\n" terminator and
  // everything buffered before it.
  ASSERT_TRUE(write_last_chunk(writer).is_ok());
  EXPECT_EQ(pair.client_received(), "3\r\nabc\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace larkspire
