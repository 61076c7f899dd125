#include "web/request_head.h"

#include <gtest/gtest.h>

namespace larkspire {
namespace {

constexpr std::string_view HEAD =
    "GET /index.html HTTP/1.1\r\n"
    "Host: example\r\n"
    "Accept-Encoding: gzip\r\n"
    "\r\n";

// ---- Finding the end of a head ------------------------------------------

TEST(HeadScanner, EveryPrefixIsIncompleteAndTheWholeIsComplete) {
  for (size_t n = 0; n < HEAD.size(); ++n) {
    HeadScanner scanner(1 << 20);
    EXPECT_EQ(scanner.scan(HEAD.substr(0, n)), HeadScanState::kIncomplete) << n;
  }
  HeadScanner scanner(1 << 20);
  ASSERT_EQ(scanner.scan(HEAD), HeadScanState::kComplete);
  EXPECT_EQ(scanner.head_size(), HEAD.size());
}

TEST(HeadScanner, GrowingBufferByteByByte) {
  // One scanner sees the buffer grow one byte at a time, as from a socket
  // that delivers single bytes; bytes after the head (a body) stay outside.
  const std::string received = std::string(HEAD) + "BODY";
  HeadScanner scanner(1 << 20);
  for (size_t n = 0; n <= received.size(); ++n) {
    const HeadScanState state = scanner.scan(std::string_view(received).substr(0, n));
    if (n < HEAD.size()) {
      ASSERT_EQ(state, HeadScanState::kIncomplete) << n;
    } else {
      ASSERT_EQ(state, HeadScanState::kComplete) << n;
      EXPECT_EQ(scanner.head_size(), HEAD.size());
      break;
    }
  }
}

TEST(HeadScanner, EveryHeadEndsAtTheFirstBlankLine) {
  struct Case {
    std::string_view received;
    size_t head_size;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\n\n", 16},              // bare line feeds
      {"GET / HTTP/1.1\r\n\r\nGET /x", 18},    // pipelined request not included
      {"GET / HTTP/1.1\r\n  \t\r\n", 21},      // whitespace-only line is blank
      {"GET / HTTP/1.1\r\n\xC2\xA0\r\n", 20},  // so is a no-break space (U+00A0)
      {"\r\n", 2},                             // a head of only the blank line
      {"\n", 1},
  };
  for (const Case& c : cases) {
    HeadScanner scanner(1 << 20);
    ASSERT_EQ(scanner.scan(c.received), HeadScanState::kComplete) << c.received;
    EXPECT_EQ(scanner.head_size(), c.head_size) << c.received;
  }
}

TEST(HeadScanner, NextLineStepsOneLineAtATime) {
  HeadScanner scanner(1 << 20);
  EXPECT_EQ(scanner.next_line(HEAD.substr(0, 5)), HeadScanState::kIncomplete);
  EXPECT_EQ(scanner.next_line(HEAD), HeadScanState::kLine);  // request line
  EXPECT_EQ(scanner.next_line(HEAD), HeadScanState::kLine);  // Host
  EXPECT_EQ(scanner.next_line(HEAD), HeadScanState::kLine);  // Accept-Encoding
  EXPECT_EQ(scanner.next_line(HEAD), HeadScanState::kComplete);
  EXPECT_EQ(scanner.head_size(), HEAD.size());
}

TEST(HeadScanner, CarriageReturnAloneEndsNothing) {
  HeadScanner scanner(1 << 20);
  EXPECT_EQ(scanner.scan("GET / HTTP/1.1\r\n\r"), HeadScanState::kIncomplete);
}

// A head of exactly `size` bytes.
std::string head_of_size(size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(HeadScanner, HeadOfExactlyTheLimitIsAccepted) {
  const std::string head = head_of_size(100);
  HeadScanner scanner(100);
  ASSERT_EQ(scanner.scan(head + "more"), HeadScanState::kComplete);
  EXPECT_EQ(scanner.head_size(), 100u);
}

TEST(HeadScanner, OneByteOverTheLimitIsTooLargeOnceThatByteArrives) {
  const std::string head = head_of_size(101);
  for (size_t n = 0; n <= 100; ++n) {
    HeadScanner scanner(100);
    EXPECT_EQ(scanner.scan(std::string_view(head).substr(0, n)), HeadScanState::kIncomplete) << n;
  }
  HeadScanner scanner(100);
  EXPECT_EQ(scanner.scan(std::string_view(head).substr(0, 101)), HeadScanState::kTooLarge);
}

TEST(HeadScanner, GrowingBufferMeetsTheLimitAtTheSameByte) {
  // One scanner, as a trickling client feeds it: a long line is searched in
  // its new bytes only, and the limit is still found at byte 101.
  const std::string head = head_of_size(101);
  HeadScanner scanner(100);
  for (size_t n = 0; n <= 100; ++n) {
    ASSERT_EQ(scanner.scan(std::string_view(head).substr(0, n)), HeadScanState::kIncomplete) << n;
  }
  EXPECT_EQ(scanner.scan(std::string_view(head).substr(0, 101)), HeadScanState::kTooLarge);
}

TEST(HeadScanner, LongLineWithoutEndIsTooLarge) {
  HeadScanner scanner(64);
  EXPECT_EQ(scanner.scan(std::string(65, 'a')), HeadScanState::kTooLarge);
}

TEST(HeadScanner, ZeroLimitRefusesEveryHead) {
  HeadScanner scanner(0);
  EXPECT_EQ(scanner.scan(""), HeadScanState::kIncomplete);
  EXPECT_EQ(scanner.scan("\n"), HeadScanState::kTooLarge);
}

TEST(HeadScanner, InvalidUtf8InACompleteLineFails) {
  struct Case {
    std::string_view received;
    HeadScanState state;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nX: \xC3\x28\r\n\r\n", HeadScanState::kInvalidUtf8},  // bad sequence
      {"GET /\xFF HTTP/1.1\r\n", HeadScanState::kInvalidUtf8},  // in the request line
      {"GET / HTTP/1.1\r\nX: \xED\xA0\x80\r\n", HeadScanState::kInvalidUtf8},  // surrogate
      {"GET / HTTP/1.1\r\nX: \xC3", HeadScanState::kIncomplete},            // line not complete yet
      {"GET / HTTP/1.1\r\nX: \xC3\xA9\r\n\r\n", HeadScanState::kComplete},  // valid é
  };
  for (const Case& c : cases) {
    HeadScanner scanner(1 << 20);
    EXPECT_EQ(scanner.scan(c.received), c.state) << c.received;
  }
}

// ---- Parsing a complete head --------------------------------------------

TEST(ParseRequestHead, RequestLine) {
  struct Case {
    std::string_view head;
    HeadParseError error;
    const char* method;
    const char* path;
    const char* version;
  };
  const Case cases[] = {
      {"GET /a?b=c HTTP/1.1\r\n\r\n", HeadParseError::kNone, "GET", "/a?b=c", "HTTP/1.1"},
      {"get  /x \t HTTP/1.0\r\n\r\n", HeadParseError::kNone, "get", "/x", "HTTP/1.0"},  // runs
      {"GET / HTTP/1.1 extra words\r\n\r\n", HeadParseError::kNone, "GET", "/", "HTTP/1.1"},
      {"POST / anything\n\n", HeadParseError::kNone, "POST", "/", "anything"},  // any version
      {"GET /%20 HTTP/1.1\r\n\r\n", HeadParseError::kNone, "GET", "/%20", "HTTP/1.1"},
      {"GET /\r\n\r\n", HeadParseError::kMalformedRequestLine, "", "", ""},  // two tokens
      {"\r\n", HeadParseError::kMalformedRequestLine, "", "", ""},           // blank only
      {"   \r\n", HeadParseError::kMalformedRequestLine, "", "", ""},
      {"", HeadParseError::kEmptyRequest, "", "", ""},  // no lines
  };
  for (const Case& c : cases) {
    const ParsedHead parsed = parse_request_head(c.head);
    EXPECT_EQ(parsed.error, c.error) << c.head;
    if (c.error != HeadParseError::kNone) continue;
    EXPECT_EQ(parsed.info.method, c.method);
    EXPECT_EQ(parsed.info.path, c.path);
    EXPECT_EQ(parsed.info.version, c.version);
  }
}

RequestInfo parse_headers(std::string_view lines) {
  return parse_request_head("GET / HTTP/1.1\r\n" + std::string(lines) + "\r\n").info;
}

TEST(ParseRequestHead, AcceptEncoding) {
  struct Case {
    const char* lines;
    bool gzip;
  };
  const Case cases[] = {
      {"Accept-Encoding: gzip\r\n", true},
      {"accept-encoding: deflate, GZIP\r\n", true},  // listed, any case
      {"Accept-Encoding: br,  gzip  \r\n", true},    // items trimmed
      {"Accept-Encoding: *\r\n", true},              // wildcard
      {"Accept-Encoding: gzip;q=1.0\r\n", false},    // parameters do not count
      {"Accept-Encoding: deflate\r\n", false},
      {"Accept-Encoding : gzip\r\n", false},                       // name must meet the colon
      {"X-Accept-Encoding: gzip\r\n", false},                      // prefix of the line only
      {"Accept-Encoding: gzip\r\nAccept-Encoding: br\r\n", true},  // once set, stays
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_headers(c.lines).accepts_gzip, c.gzip) << c.lines;
}

TEST(ParseRequestHead, Connection) {
  struct Case {
    const char* lines;
    bool close;
  };
  const Case cases[] = {
      {"Connection: close\r\n", true},
      {"CONNECTION: Close\r\n", true},  // name and value in any case
      {"Connection:close\r\n", true},   // no space needed
      {"Connection: keep-alive\r\n", false},
      {"Connection: close, upgrade\r\n", false},                  // only the exact value
      {"Connection: close\r\nConnection: keep-alive\r\n", true},  // once set, stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_headers(c.lines).client_wants_close, c.close) << c.lines;
  }
}

TEST(ParseRequestHead, ContentLength) {
  struct Case {
    const char* lines;
    std::optional<uint64_t> length;
  };
  const Case cases[] = {
      {"Content-Length: 42\r\n", 42},
      {"content-length: +7\r\n", 7},  // optional plus
      {"Content-Length: 0\r\n", 0},
      {"Content-Length: 18446744073709551615\r\n", UINT64_MAX},    // largest
      {"Content-Length: 18446744073709551616\r\n", std::nullopt},  // overflow
      {"Content-Length: -1\r\n", std::nullopt},
      {"Content-Length: 1 2\r\n", std::nullopt},
      {"Content-Length: \r\n", std::nullopt},
      {"Content-Length: 5\r\nContent-Length: 9\r\n", 9},             // later wins
      {"Content-Length: 5\r\nContent-Length: x\r\n", std::nullopt},  // invalid later: absent
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_headers(c.lines).content_length, c.length) << c.lines;
}

TEST(ParseRequestHead, AgentId) {
  struct Case {
    const char* lines;
    uint32_t agent;
  };
  const Case cases[] = {
      {"X-Agent-Id: 7\r\n", 7},
      {"x-agent-id: 4095\r\n", 4095},     // upper bound
      {"X-Agent-Id: 0\r\n", 1},           // below the range: default
      {"X-Agent-Id: 5000\r\n", 1},        // above the range
      {"X-Agent-Id: 4294967296\r\n", 1},  // beyond 32 bits
      {"X-Agent-Id: +12\r\n", 12},
      {"X-Agent-Id: 7\r\nX-Agent-Id: 0\r\n", 7},  // keeps the last valid value
      {"X-Agent-Id: 7\r\nX-Agent-Id: 9\r\n", 9},
      {"", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_headers(c.lines).agent_id, c.agent) << c.lines;
}

TEST(ParseRequestHead, RefererAndUserAgentKeepTheLineAsSent) {
  struct Case {
    const char* lines;
    const char* referer;
    const char* user_agent;
  };
  const Case cases[] = {
      {"Referer: http://a/B\r\nUser-Agent: Probe/1.0\r\n", "http://a/B", "Probe/1.0"},
      {"referer: http://a/\r\n", "referer: http://a/", "-"},  // other capitals stay in
      {"Referer:Referer: x\r\n", "x", "-"},                   // every leading copy removed
      {"USER-AGENT: Z\r\n", "-", "USER-AGENT: Z"},
      {"Referer: a\r\nReferer: b\r\n", "b", "-"},  // later wins
      {"", "-", "-"},
  };
  for (const Case& c : cases) {
    const RequestInfo info = parse_headers(c.lines);
    EXPECT_EQ(info.referer, c.referer) << c.lines;
    EXPECT_EQ(info.user_agent, c.user_agent) << c.lines;
  }
}

TEST(TrimWhitespace, UnicodeWhiteSpaceOnBothEnds) {
  EXPECT_EQ(trim_whitespace("  a b\t\r\n"), "a b");
  EXPECT_EQ(trim_whitespace("\xE3\x80\x80x\xC2\xA0"), "x");      // U+3000, U+00A0
  EXPECT_EQ(trim_whitespace("\xC3\xA9"), "\xC3\xA9");            // é is not whitespace
  EXPECT_EQ(trim_whitespace(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // zero-width space is not
  EXPECT_EQ(trim_whitespace(""), "");
}

}  // namespace
}  // namespace larkspire
