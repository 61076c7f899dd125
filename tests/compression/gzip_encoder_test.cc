#include "compression/gzip_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace larkspire {
namespace {

const std::string GZIP_HEADER("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10);

// ---- Decoding helpers, written from RFC 1951 independently of the encoder.

// One decoded item of the block: a literal byte or a (length, distance) match.
struct Token {
  int literal = -1;  // 0..255, or -1 for a match
  uint32_t length = 0;
  uint32_t distance = 0;
  int length_symbol = 0;  // 257..285 for a match

  bool operator==(const Token& o) const {
    return literal == o.literal && length == o.length && distance == o.distance;
  }
};
Token lit(char c) {
  return Token{static_cast<uint8_t>(c), 0, 0, 0};
}
Token match(uint32_t length, uint32_t distance) {
  return Token{-1, length, distance, 0};
}

std::ostream& operator<<(std::ostream& os, const Token& t) {
  if (t.literal >= 0) return os << "lit(" << t.literal << ")";
  return os << "match(" << t.length << "," << t.distance << ")";
}

constexpr uint32_t LENGTH_BASE[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint32_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t DIST_BASE[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint32_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

class BitReader {
 public:
  explicit BitReader(const std::string& bytes, size_t start) : bytes_(bytes), pos_(start * 8) {}
  uint32_t bit() {
    if (pos_ / 8 >= bytes_.size()) throw std::runtime_error("out of data");
    const uint32_t b = (static_cast<uint8_t>(bytes_[pos_ / 8]) >> (pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  uint32_t bits(uint32_t n) {  // least significant bit first
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= bit() << i;
    return v;
  }
  // Fixed literal/length code, most significant bit first.
  int symbol() {
    uint32_t code = 0;
    for (int n = 1; n <= 9; ++n) {
      code = (code << 1) | bit();
      if (n == 7 && code <= 0x17) return 256 + static_cast<int>(code);
      if (n == 8 && code >= 0x30 && code <= 0xBF) return static_cast<int>(code - 0x30);
      if (n == 8 && code >= 0xC0 && code <= 0xC7) return 280 + static_cast<int>(code - 0xC0);
      if (n == 9 && code >= 0x190) return 144 + static_cast<int>(code - 0x190);
    }
    throw std::runtime_error("bad code");
  }
  size_t byte_after_padding() const { return (pos_ + 7) / 8; }

 private:
  const std::string& bytes_;
  size_t pos_;
};

// The tokens of a complete stream; fails the test unless the stream is one
// final fixed block between the header and an 8-byte trailer.
std::vector<Token> tokens_of(const std::string& stream) {
  std::vector<Token> tokens;
  EXPECT_EQ(stream.substr(0, 10), GZIP_HEADER);
  BitReader in(stream, 10);
  EXPECT_EQ(in.bits(1), 1u) << "BFINAL";
  EXPECT_EQ(in.bits(2), 1u) << "BTYPE";
  for (;;) {
    const int s = in.symbol();
    if (s == 256) break;
    if (s < 256) {
      tokens.push_back(Token{s, 0, 0, 0});
      continue;
    }
    Token t;
    t.length_symbol = s;
    t.length = LENGTH_BASE[s - 257] + in.bits(LENGTH_EXTRA[s - 257]);
    uint32_t d = 0;
    for (int i = 0; i < 5; ++i) d = (d << 1) | in.bit();  // 5-bit code, MSB first
    t.distance = DIST_BASE[d] + in.bits(DIST_EXTRA[d]);
    tokens.push_back(t);
  }
  EXPECT_EQ(in.byte_after_padding() + 8, stream.size()) << "trailer must follow the block";
  return tokens;
}

// zlib's reading of a gzip stream; nullopt if it rejects it (including a
// CRC-32 or length mismatch in the trailer) or bytes follow the member.
std::optional<std::string> gunzip(const std::string& stream) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc;
  do {
    char chunk[65536];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  } while (rc == Z_OK);
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

// Encodes `pieces` as a server would: a take_output after every piece.
std::string encode(const std::vector<std::string>& pieces) {
  GzipEncoder encoder;
  encoder.begin_block();
  std::string stream;
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(encoder.write(piece).is_ok());
    stream += encoder.take_output();
  }
  Result<std::string> last = encoder.finish();
  EXPECT_TRUE(last.is_ok());
  return stream + last.value();
}

std::string encode(const std::string& input) {
  return encode(std::vector<std::string>{input});
}

// ---- Inputs.

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string text(size_t n, uint32_t seed) {
  static const char* words[] = {"the ",      "memory ",  "agent ",   "episode ", "of ",
                                "<div>",     "</div>\n", "class=\"", "habit ",   "and ",
                                "function ", "return ",  "{ ",       "} ",       "summary, ",
                                "0.75 ",     "valence ", ".\n",      "tea ",     "\t"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % std::size(words)];
  s.resize(n);
  return s;
}

std::string runs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s.append(1 + rng() % 700, static_cast<char>('a' + rng() % 3));
  s.resize(n);
  return s;
}

std::vector<std::string> split_randomly(const std::string& input, size_t max_piece, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> pieces;
  for (size_t at = 0; at < input.size();) {
    const size_t n = std::min(input.size() - at, 1 + rng() % max_piece);
    pieces.push_back(input.substr(at, n));
    at += n;
  }
  return pieces;
}

std::vector<std::string> split_every(const std::string& input, size_t n) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < input.size(); at += n) pieces.push_back(input.substr(at, n));
  return pieces;
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// ---- Exact streams.

TEST(GzipEncoder, EmptyInputIsTwentyBytes) {
  const std::string expected = GZIP_HEADER + std::string("\x03\x00", 2) + std::string(8, '\0');
  EXPECT_EQ(encode(std::vector<std::string>{}), expected);

  GzipEncoder encoder;  // header never taken: finish puts it first
  encoder.begin_block();
  EXPECT_EQ(encoder.finish().value(), expected);
}

TEST(GzipEncoder, FirstDeliveryIsTheHeaderAlone) {
  GzipEncoder encoder;
  encoder.begin_block();
  ASSERT_TRUE(encoder.write(text(5000, 1)).is_ok());
  EXPECT_EQ(encoder.take_output(), GZIP_HEADER);
  const std::string body = encoder.take_output();  // the first piece's bytes
  EXPECT_GT(body.size(), 100u);
  EXPECT_EQ(encoder.take_output(), "");  // nothing new: fewer than 8 bits wait
  EXPECT_EQ(gunzip(GZIP_HEADER + body + encoder.finish().value()), text(5000, 1));
}

TEST(GzipEncoder, ThreeHundredEqualBytes) {
  const std::string stream = encode(std::string(300, 'a'));
  const std::vector<Token> tokens = tokens_of(stream);
  // Position 0 is never a match candidate, so 'a' twice; then the longest
  // match at distance 1; the match's inner positions never enter the chains,
  // so the last 40 bytes find position 2 (distance 258), not 259.
  const std::vector<Token> expected = {lit('a'), lit('a'), match(258, 1), match(40, 258)};
  EXPECT_EQ(tokens, expected);
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[2].length_symbol, 285);  // 258 has its own symbol, no extra bits
  EXPECT_EQ(gunzip(stream), std::string(300, 'a'));
  EXPECT_EQ(le32(stream, stream.size() - 4), 300u);
}

TEST(GzipEncoder, NoMatchCrossesAPieceBoundary) {
  // In one piece the second "abcab" extends to the end of the input.
  EXPECT_EQ(tokens_of(encode("xabcabcabcab")),
            (std::vector<Token>{lit('x'), lit('a'), lit('b'), lit('c'), match(8, 3)}));
  // Split after "xabcab": the piece's last two bytes are literals and the
  // match found in the next piece starts fresh there.
  EXPECT_EQ(tokens_of(encode(std::vector<std::string>{"xabcab", "cabcab"})),
            (std::vector<Token>{lit('x'), lit('a'), lit('b'), lit('c'), lit('a'), lit('b'),
                                match(6, 3)}));
}

TEST(GzipEncoder, EqualLengthsKeepTheMoreRecentCandidate) {
  EXPECT_EQ(
      tokens_of(encode("Qabcd_abcd-xyzabcd!")),
      (std::vector<Token>{lit('Q'), lit('a'), lit('b'), lit('c'), lit('d'), lit('_'), match(4, 5),
                          lit('-'), lit('x'), lit('y'), lit('z'), match(4, 8), lit('!')}));
}

// The long match lies behind `fillers` more recent starts of "abc"; only
// eight candidates are examined.
std::vector<Token> chain_case(int fillers) {
  std::string input = "Qabcdefgh_";
  for (int i = 0; i < fillers; ++i) input += "abc" + std::string(1, static_cast<char>('0' + i));
  input += "abcdefgh";
  return tokens_of(encode(input));
}

TEST(GzipEncoder, ExaminesAtMostEightCandidates) {
  // Seven fillers: the eighth candidate is the long match.
  std::vector<Token> tokens = chain_case(7);
  EXPECT_EQ(tokens.back(), match(8, 7 * 4 + 9));
  // Eight fillers: it is out of reach; the most recent filler wins.
  tokens = chain_case(8);
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(tokens[tokens.size() - 2], match(3, 4));
}

// The matcher written out as plainly as possible, without the encoder's
// shortcuts (early exits, byte skips, the mirrored window, uninitialised
// chain links): the tokens of `pieces`, each fed as the encoder feeds it
// (pieces beyond 64 KiB as consecutive 64 KiB pieces).
std::vector<Token> reference_tokens(const std::vector<std::string>& pieces) {
  constexpr uint64_t WINDOW = 65536, NONE = ~uint64_t{0};
  std::vector<uint8_t> window(WINDOW);
  std::vector<uint64_t> head(32768, NONE), prev(WINDOW, NONE);
  uint64_t filled = 0, next = 0;
  std::vector<Token> tokens;
  const auto at = [&](uint64_t p) { return window[p % WINDOW]; };
  const auto hash = [&](uint64_t p) {
    return (((at(p + 1) & 0x7Fu) << 8) | at(p + 2)) ^ ((uint32_t{at(p)} << 3) | (at(p + 1) >> 5));
  };
  const auto encode_piece = [&](std::string_view piece) {
    for (const char c : piece) window[filled++ % WINDOW] = static_cast<uint8_t>(c);
    while (next < filled) {
      if (filled - next < 3) {
        for (; next < filled; ++next) tokens.push_back(lit(static_cast<char>(at(next))));
        break;
      }
      const uint32_t h = hash(next);
      uint64_t best_length = 0, best_distance = 0;
      uint64_t p = head[h];
      for (int examined = 0; examined < 8 && p != NONE; ++examined, p = prev[p % WINDOW]) {
        if (p == 0 || p >= next || next - p > 32768 || filled - p > WINDOW) continue;
        if (at(p) != at(next) || at(p + 1) != at(next + 1) || at(p + 2) != at(next + 2)) continue;
        const uint64_t limit = std::min<uint64_t>({258, filled - next, filled - p});
        uint64_t length = 0;
        while (length < limit && at(p + length) == at(next + length)) ++length;
        if (length > best_length) {
          best_length = length;
          best_distance = next - p;
        }
        if (best_length == 258) break;
      }
      const uint64_t start = next;
      if (best_length >= 3) {
        tokens.push_back(
            match(static_cast<uint32_t>(best_length), static_cast<uint32_t>(best_distance)));
        next += best_length;
      } else {
        tokens.push_back(lit(static_cast<char>(at(next))));
        next += 1;
      }
      prev[start % WINDOW] = head[h];
      head[h] = start;
    }
  };
  for (std::string_view piece : pieces) {
    for (; piece.size() > WINDOW; piece.remove_prefix(WINDOW))
      encode_piece(piece.substr(0, WINDOW));
    encode_piece(piece);
  }
  return tokens;
}

TEST(GzipEncoder, TokensMatchAPlainRenderingOfTheMatcher) {
  // Inputs that wrap the window several times, with repeats near and beyond
  // the 32 KiB reach and stale chain links into overwritten window slots.
  std::string periodic;
  for (int i = 0; periodic.size() < 300000; ++i) {
    periodic += text(1 + static_cast<size_t>(i * 7919) % 40000, static_cast<uint32_t>(i % 5));
  }
  const std::string inputs[] = {
      text(200000, 21),
      runs(200000, 22),
      random_bytes(100000, 23) + random_bytes(100000, 23),  // repeat 100 000 bytes back
      text(40000, 24) + random_bytes(30000, 25) + text(40000, 24),
      "Q" + random_bytes(32768, 26) + random_bytes(32768, 26),  // exactly at the reach
      "Q" + random_bytes(32769, 27) + random_bytes(32769, 27),  // one byte beyond it
      periodic,
  };
  for (const std::string& input : inputs) {
    for (const size_t piece :
         {size_t{1} << 20, size_t{8192}, size_t{65536}, size_t{100001}, size_t{7}}) {
      SCOPED_TRACE(std::to_string(input.size()) + " in pieces of " + std::to_string(piece));
      const std::vector<std::string> pieces = split_every(input, piece);
      ASSERT_EQ(tokens_of(encode(pieces)), reference_tokens(pieces));
    }
  }
}

// Edges of the fast matcher: candidates are compared 8 and 16 bytes at a
// time and read past the end of the input, the window ring is mirrored past
// its end, and only starts within reach are kept per hash.
TEST(GzipEncoder, MatchesAtTheMatchersEdgesFollowThePlainRendering) {
  struct Case {
    std::string input;
    Token must_contain;  // shows that the row reaches the edge it guards
    const char* what;
  };
  std::vector<Case> cases;
  for (const uint32_t n :
       {3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 31u, 32u, 33u, 100u, 257u, 258u}) {
    const std::string r = random_bytes(n, 100 + n);
    // A match of exactly n bytes, ended by a differing byte.
    cases.push_back({"Q" + r + "#" + r + "!", match(n, n + 1), "ended by a differing byte"});
    // A match ending exactly at the end of the input: the bytes compared
    // beyond it must not count.
    cases.push_back({"Q" + r + r, match(n, n), "ending at the input's end"});
  }
  // The longest match ending exactly at the end of the input, and one byte
  // short of it.
  cases.push_back({"Q" + std::string(259, 'z'), match(258, 1), "258 bytes to the input's end"});
  cases.push_back({"Q" + std::string(258, 'z'), match(257, 1), "257 bytes to the input's end"});
  {
    // Sixty bytes repeated across the end of the window ring (position
    // 65 536): first the current position straddles it (distance 1 060),
    // then the candidate does (distance 60).
    const std::string r = random_bytes(60, 7);
    std::string input = "Q" + random_bytes(65536 - 1090 - 1, 8) + r + random_bytes(1000, 9);
    EXPECT_EQ(input.size(), 65536u - 30);
    input += r + r + text(2000, 10);
    cases.push_back({input, match(60, 1060), "current position across the ring's end"});
    cases.push_back({input, match(60, 60), "candidate across the ring's end"});
  }
  for (const Case& c : cases) {
    // Piece sizes that never cut 65 536 (beside 7, which cuts everywhere).
    for (const size_t piece : {size_t{25000}, size_t{40000}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.input.size()) +
                   " bytes in pieces of " + std::to_string(piece));
      const std::vector<std::string> pieces = split_every(c.input, piece);
      const std::vector<Token> tokens = tokens_of(encode(pieces));
      ASSERT_EQ(tokens, reference_tokens(pieces));
      if (piece != 7) {
        EXPECT_NE(std::find(tokens.begin(), tokens.end(), c.must_contain), tokens.end());
      }
    }
  }
}

TEST(GzipEncoder, MisuseIsReported) {
  GzipEncoder encoder;
  Status written = encoder.write("x");
  ASSERT_FALSE(written.is_ok());
  EXPECT_EQ(written.message(), "Ошибка: необходимо вызвать begin_block() перед write()");
  Result<std::string> finished = encoder.finish();
  ASSERT_FALSE(finished.is_ok());
  EXPECT_EQ(finished.error(), "Ошибка: блок не был начат");

  // A finished stream takes nothing more rather than growing past its trailer.
  GzipEncoder done;
  done.begin_block();
  ASSERT_TRUE(done.finish().is_ok());
  EXPECT_FALSE(done.write("x").is_ok());
  EXPECT_FALSE(done.finish().is_ok());
}

// ---- Round trips through zlib.

struct Kind {
  const char* name;
  std::string (*make)(size_t, uint32_t);
};
const Kind KINDS[] = {{"random", random_bytes}, {"text", text}, {"runs", runs}};
const size_t SIZES[] = {1,     2,     3,     4,     257,   258,   259,    1000,   32767,
                        32768, 32769, 65535, 65536, 65537, 99999, 200000, 1 << 20};

// Each thread keeps the window of its last encoder for the next one. What
// that window held must not reach the next stream: an encoder on a window
// full of the same text's positions writes the bytes a fresh one writes.
TEST(GzipEncoder, AReusedWindowEncodesAsAFreshOne) {
  struct Case {
    std::string before;  // what the window's last encoder saw
    std::string input;
  };
  const std::string shared = text(40000, 4);
  const std::vector<Case> cases = {
      {shared, shared.substr(1000, 30000) + text(20000, 5)},
      {text(3000, 7), text(60000, 7)},
      {runs(20000, 8), text(50000, 9) + runs(20000, 8)},
      {random_bytes(70000, 10), text(5000, 11)},
      // Ending exactly at a multiple of the window, and ending at once.
      {text(65536, 12), text(65536, 12)},
      {"", text(20000, 13)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::vector<std::string> pieces = split_randomly(cases[i].input, 5000, 6);
    std::string fresh;
    std::thread([&] { fresh = encode(pieces); }).join();  // a new thread has no spare window
    (void)encode(cases[i].before);  // leaves its window, full of positions, to the next encoder
    EXPECT_EQ(encode(pieces), fresh) << "case " << i;
  }
  // Two encoders alive at once on one thread: only one window is kept, and
  // neither disturbs the other.
  GzipEncoder a, b;
  a.begin_block();
  b.begin_block();
  ASSERT_TRUE(a.write(cases[0].before).is_ok());
  ASSERT_TRUE(b.write(cases[0].input).is_ok());
  EXPECT_EQ(gunzip(a.take_output() + a.finish().value()), cases[0].before);
  EXPECT_EQ(gunzip(b.take_output() + b.finish().value()), cases[0].input);
}

TEST(GzipEncoderRoundTrip, OnePiece) {
  for (const Kind& kind : KINDS) {
    for (size_t size : SIZES) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(size));
      const std::string input = kind.make(size, static_cast<uint32_t>(size));
      const std::string stream = encode(input);
      EXPECT_EQ(gunzip(stream), input);
      EXPECT_EQ(le32(stream, stream.size() - 8),
                crc32(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
      EXPECT_EQ(le32(stream, stream.size() - 4), static_cast<uint32_t>(input.size()));
    }
  }
}

TEST(GzipEncoderRoundTrip, ManyPieces) {
  for (const Kind& kind : KINDS) {
    for (size_t size : SIZES) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(size));
      const std::string input = kind.make(size, static_cast<uint32_t>(size) + 7);
      EXPECT_EQ(gunzip(encode(split_randomly(input, 5000, 1))), input);
      EXPECT_EQ(gunzip(encode(split_every(input, 8192))), input);
      if (size <= 65536) {
        EXPECT_EQ(gunzip(encode(split_every(input, 1))), input);
      }
    }
  }
}

TEST(GzipEncoderRoundTrip, EveryPrefixOfAText) {
  const std::string input = text(600, 3) + std::string(300, 'z');
  for (size_t n = 0; n <= input.size(); ++n) {
    const std::string prefix = input.substr(0, n);
    ASSERT_EQ(gunzip(encode(prefix)), prefix) << n;
    ASSERT_EQ(gunzip(encode(split_every(prefix, 3))), prefix) << n;
  }
}

TEST(GzipEncoderRoundTrip, PiecesLargerThanTheWindow) {
  // Up to four windows in one piece, then pieces straddling window sizes.
  const std::string input = text(300000, 9) + random_bytes(70000, 9) + text(100000, 10);
  EXPECT_EQ(gunzip(encode(input)), input);
  EXPECT_EQ(gunzip(encode(split_every(input, 65537))), input);
  EXPECT_EQ(gunzip(encode(split_every(input, 131072))), input);
}

TEST(GzipEncoderRoundTrip, EveryByteValue) {
  std::string input;
  for (int i = 0; i < 256; ++i) input += static_cast<char>(i);
  input += input;
  EXPECT_EQ(gunzip(encode(input)), input);
}

}  // namespace
}  // namespace larkspire
