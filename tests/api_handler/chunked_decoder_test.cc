/*
 * Tests a decoder that takes an HTTP chunked body in pieces through feed, appends the decoded data
 * to a caller's string, and reports whether it needs more input, is done or has failed, with
 * finish marking the end of input. The decode helper drives most tests, splitting one input at
 * chosen positions so each case is checked under every way the bytes might arrive. The tests cover
 * valid and invalid bodies, where decoding stops, when the body counts as complete, the bound on
 * line length, and the size parser on its own.
 */
#include "api_handler/chunked_decoder.h"

#include <gtest/gtest.h>

namespace larkspire {
namespace {

using State = ChunkedDecoder::State;

// The outcome of one decode run; error is filled only when the final state is kError, and consumed
// sums what each feed call reported taking.
struct Decoded {
  State state;
  std::string body;
  std::string error;
  size_t consumed = 0;
};

// Feeds `input` in the pieces given by `cuts` (positions), then ends it.
Decoded decode(std::string_view input, std::vector<size_t> cuts = {}) {
  ChunkedDecoder decoder;
  Decoded out;
  size_t at = 0;
  // The final cut at input.size() makes the last piece run to the end, so cuts {1} on "abcd" feeds
  // "a" then "bcd", and cuts {0} feeds an empty piece first.
  cuts.push_back(input.size());
  for (const size_t cut : cuts) {
    const std::string_view piece = input.substr(at, cut - at);
    const size_t used = decoder.feed(piece, &out.body);
    out.consumed += used;
    at = cut;
    // Once the decoder leaves kNeedMore the remaining pieces are not fed, so consumed marks
    // exactly where decoding stopped.
    if (decoder.state() != State::kNeedMore) break;
    EXPECT_EQ(used, piece.size()) << "a decoder that needs more takes everything";
  }
  // finish runs even after kDone or kError; for a decoder still waiting it settles the state from
  // what was already fed.
  decoder.finish();
  out.state = decoder.state();
  if (out.state == State::kError) out.error = decoder.error();
  return out;
}

TEST(ChunkedDecoder, ValidBodies) {
  struct Case {
    const char* what;
    std::string input;
    std::string body;
  };
  const Case cases[] = {
      {"lower-case hex", "a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"upper-case hex, two chunks", "A\r\n0123456789\r\n1\r\nx\r\n0\r\n\r\n", "0123456789x"},
      {"extensions after ';'", "3;name=value\r\nabc\r\n0;last\r\n\r\n", "abc"},
      {"a leading '+' and blanks around the size", " +3 \r\nabc\r\n0\r\n\r\n", "abc"},
      {"bare LF line ends", "3\nabc\r\n0\n\n", "abc"},
      {"the two bytes after the data are skipped unread", "3\r\nabcXY0\r\n\r\n", "abc"},
      {"only the line after the last chunk is read as trailer", "3\r\nabc\r\n0\r\nTrailer: x\r\n",
       "abc"},
      {"empty body", "0\r\n\r\n", ""},
      {"binary data with line feeds inside", std::string("4\r\n\n\r\0\n\r\n0\r\n\r\n", 14),
       std::string("\n\r\0\n", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every split into two pieces, and one byte at a time.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      const Decoded d = decode(c.input, {cut});
      ASSERT_EQ(d.state, State::kDone) << "cut at " << cut << ": " << d.error;
      EXPECT_EQ(d.body, c.body) << "cut at " << cut;
    }
    std::vector<size_t> every_byte;
    // Cuts at 1 through size-1 feed the input one byte per call.
    for (size_t i = 1; i < c.input.size(); ++i) every_byte.push_back(i);
    const Decoded d = decode(c.input, every_byte);
    EXPECT_EQ(d.state, State::kDone);
    EXPECT_EQ(d.body, c.body);
  }
}

TEST(ChunkedDecoder, StopsAtTheEndOfTheBody) {
  // The decoded body ends after "3\r\nabc\r\n0\r\n\r\n", 13 bytes, so consumed must be 13 and the
  // following response line is left for the caller.
  const std::string input = "3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 OK";
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    const Decoded d = decode(input, {cut});
    ASSERT_EQ(d.state, State::kDone);
    EXPECT_EQ(d.consumed, input.find("HTTP")) << "cut at " << cut;
  }
}

TEST(ChunkedDecoder, Errors) {
  struct Case {
    const char* what;
    std::string input;
    std::string error;
  };
  // Running out of input inside the data, or before the CR LF after it, yields this fixed message
  // instead of a quoted size line.
  const std::string cut_off(CHUNKED_BODY_CUT_OFF);
  const Case cases[] = {
      {"letters that are not hex", "zz\r\n", "Invalid chunk size header: 'zz'"},
      {"the quoted line keeps its blanks, not its line end", " zz ;x\r\n",
       "Invalid chunk size header: ' zz ;x'"},
      {"a minus sign", "-1\r\n", "Invalid chunk size header: '-1'"},
      {"an empty size", "\r\n", "Invalid chunk size header: ''"},
      {"a lone '+'", "+\r\n", "Invalid chunk size header: '+'"},
      {"more than 64 bits", "10000000000000000\r\n",
       "Invalid chunk size header: '10000000000000000'"},
      {"the end of input where a size line belongs", "3\r\nabc\r\n",
       "Invalid chunk size header: ''"},
      {"a size line cut off is still judged", "3\r\nabc\r\nq", "Invalid chunk size header: 'q'"},
      {"the end of input inside the data", "a\r\nabc", cut_off},
      {"the end of input before the CR LF after the data", "3\r\nabc\r", cut_off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      const Decoded d = decode(c.input, {cut});
      ASSERT_EQ(d.state, State::kError) << "cut at " << cut;
      EXPECT_EQ(d.error, c.error) << "cut at " << cut;
    }
  }
}

TEST(ChunkedDecoder, EndOfInputAfterTheLastChunkIsAccepted) {
  // The trailer line may be missing, and so may the line end of "0".
  EXPECT_EQ(decode("3\r\nabc\r\n0\r\n").state, State::kDone);
  EXPECT_EQ(decode("3\r\nabc\r\n0").state, State::kDone);
}

TEST(ChunkedDecoder, BodyIsCompleteOnceTheZeroSizeChunkIsRead) {
  ChunkedDecoder decoder;
  std::string body;
  decoder.feed("3\r\nabc\r\n0", &body);
  // A lone "0" may still gain more hex digits, so the last chunk is not yet known.
  EXPECT_FALSE(decoder.body_complete());  // "0" may still grow into "0a"
  decoder.feed("\r\n", &body);
  EXPECT_TRUE(decoder.body_complete());
  // The data is complete, but the decoder stays in kNeedMore until the trailer's line arrives.
  EXPECT_EQ(decoder.state(), State::kNeedMore);  // the trailer's line is still due
  decoder.feed("\r\n", &body);
  EXPECT_TRUE(decoder.body_complete());
  EXPECT_EQ(decoder.state(), State::kDone);
}

TEST(ChunkedDecoder, LinesAreBounded) {
  // A size line or the trailer's line of UPSTREAM_MAX_LINE_BYTES, its line
  // end included, is read; one byte more is an error, however it is cut.
  const size_t bound = UPSTREAM_MAX_LINE_BYTES;
  // size_line(length) is exactly length bytes: "3;" is 2, the p's are length-4 and CR LF is 2, so
  // size_line(10) is "3;pppppp\r\n"; trailer is built the same way around "T: ".
  const auto size_line = [](size_t length) {  // "3;ppp...\r\n"
    return "3;" + std::string(length - 4, 'p') + "\r\n";
  };
  const auto trailer = [](size_t length) { return "T: " + std::string(length - 5, 't') + "\r\n"; };
  struct Case {
    const char* what;
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {"a size line of the bound", size_line(bound) + "abc\r\n0\r\n\r\n", true},
      {"one byte more", size_line(bound + 1) + "abc\r\n0\r\n\r\n", false},
      {"a trailer line of the bound", "3\r\nabc\r\n0\r\n" + trailer(bound), true},
      {"one byte more", "3\r\nabc\r\n0\r\n" + trailer(bound + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These cuts fall inside and around the long line, so the bound must hold whether the line
    // arrives whole or split; std::min keeps each cut within the input.
    for (const size_t cut : {size_t{0}, size_t{1}, bound - 2, bound - 1, bound, bound + 1}) {
      const Decoded d = decode(c.input, {std::min(cut, c.input.size())});
      if (c.ok) {
        EXPECT_EQ(d.state, State::kDone) << "cut at " << cut << ": " << d.error;
        EXPECT_EQ(d.body, "abc") << "cut at " << cut;
      } else {
        EXPECT_EQ(d.state, State::kError) << "cut at " << cut;
        EXPECT_EQ(d.error, UPSTREAM_LINE_TOO_LONG) << "cut at " << cut;
      }
    }
  }
}

TEST(ChunkSize, Parsing) {
  // The size is read as hex: a leading '+' is allowed, parsing stops at ';' so "+1a;x=y" gives
  // 0x1a = 26, and sixteen f digits fill all 64 bits.
  EXPECT_EQ(parse_chunk_size("ff"), 255u);
  EXPECT_EQ(parse_chunk_size("FF"), 255u);
  EXPECT_EQ(parse_chunk_size("+1a;x=y"), 26u);
  EXPECT_EQ(parse_chunk_size("ffffffffffffffff"), UINT64_MAX);
  // A "0x" prefix, a blank between digits, or no digits before ';' gives no value.
  EXPECT_FALSE(parse_chunk_size("0x10"));
  EXPECT_FALSE(parse_chunk_size("1 0"));
  EXPECT_FALSE(parse_chunk_size(";ext"));
}

}  // namespace
}  // namespace larkspire
