#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/utf8_reference.h"

namespace larkspire {
namespace {

TEST(IsValidUtf8, Table) {
  struct Row {
    const char* guards;
    std::string bytes;
    bool valid;
  };
  const std::string ascii15(15, 'a');
  const Row rows[] = {
      {"empty", "", true},
      {"ASCII with NUL and DEL", std::string("a\0\x7f", 3), true},
      {"lowest and highest two-byte forms", "\xC2\x80\xDF\xBF", true},
      {"C0 and C1 only make overlong forms", "\xC1\xBF", false},
      {"E0 needs a second byte from A0", "\xE0\x9F\xBF", false},
      {"lowest three-byte form", "\xE0\xA0\x80", true},
      {"ED below the surrogates", "\xED\x9F\xBF", true},
      {"ED A0 is a surrogate", "\xED\xA0\x80", false},
      {"F0 needs a second byte from 90", "\xF0\x8F\xBF\xBF", false},
      {"lowest four-byte form", "\xF0\x90\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 never leads", "\xF5\x80\x80\x80", false},
      {"stray continuation byte", "\x80", false},
      {"third byte not a continuation", "\xE2\x82\x41", false},
      {"fourth byte not a continuation", "\xF0\x9F\x98\x41", false},
      {"sequence cut by the end", "\xF0\x9F\x98", false},
      // The ASCII skip passes over 16 bytes at a time: bad bytes on either
      // side of a block boundary, and a sequence that straddles it.
      {"bad byte last in a block", ascii15 + "\xFF", false},
      {"bad byte first after a block", ascii15 + "a\xFF", false},
      {"sequence across a block boundary", ascii15 + "\xE2\x82\xAC" + ascii15, true},
      {"cut sequence at the end of a block", ascii15 + "\xE2", false},
      {"bad byte after many blocks", std::string(64, 'a') + "\xC3", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.guards);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
  }
}

// Both the validator and the lossy decoder (which must replace nothing in
// valid text and something in any other) are judged by the reference checker
// written from RFC 3629's grammar, which shares no code with them.
void expect_agrees_with_reference(const std::string& bytes) {
  const bool valid = testing::reference_is_utf8(bytes);
  ASSERT_EQ(is_valid_utf8(bytes), valid) << ::testing::PrintToString(bytes);
  ASSERT_EQ(decode_utf8_lossy(bytes) == bytes, valid) << ::testing::PrintToString(bytes);
}

// Every lead byte with every second byte, followed by tails at and beyond
// the continuation range's bounds: each bound of each row of the grammar
// (E0 A0, ED 9F, F0 90, F4 8F, C2, F4/F5) is met from both sides.
TEST(IsValidUtf8, EveryLeadAndSecondByteAgreesWithRfc3629) {
  const unsigned char tails[] = {0x7F, 0x80, 0xBF, 0xC0};
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      const std::string two{static_cast<char>(lead), static_cast<char>(second)};
      expect_agrees_with_reference(two);
      for (const unsigned char third : tails) {
        expect_agrees_with_reference(two + static_cast<char>(third));
        for (const unsigned char fourth : tails) {
          expect_agrees_with_reference(two + static_cast<char>(third) + static_cast<char>(fourth));
        }
      }
    }
    expect_agrees_with_reference(std::string(1, static_cast<char>(lead)));
  }
}

// Random texts of ASCII runs (long enough to cross the validator's 16-byte
// steps), well-formed sequences at the grammar's bounds and now and then a
// near miss, so that most texts hold at most one ill-formed spot and that
// spot alone decides.
TEST(IsValidUtf8, RandomTextsAgreeWithRfc3629) {
  const testing::Utf8BoundaryPieces pieces = testing::utf8_boundary_pieces();
  std::mt19937 random(11);
  for (int i = 0; i < 100'000; ++i) {
    std::string bytes;
    const size_t count = random() % 24;
    for (size_t k = 0; k < count; ++k) {
      const unsigned pick = random() % 20;
      if (pick < 12) {
        bytes.append(1 + random() % 20, 'a');
      } else if (pick < 19) {
        bytes += pieces.well_formed[random() % pieces.well_formed.size()];
      } else {
        bytes += pieces.near_misses[random() % pieces.near_misses.size()];
      }
    }
    expect_agrees_with_reference(bytes);
  }
}

TEST(TrimWhitespace, UnicodeWhiteSpaceAtEitherEnd) {
  struct Row {
    const char* guards;
    std::string text;
    std::string trimmed;
  };
  const Row rows[] = {
      {"ASCII spaces and line ends", " \t a b\r\n\v\f", "a b"},
      {"U+0085, U+00A0, U+1680", "\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"U+2000 and U+200A", "\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"U+2028, U+2029, U+202F, U+205F, U+3000",
       "\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"inner white space stays", " a \xC2\xA0 b ", "a \xC2\xA0 b"},
      {"zero-width space U+200B is not white space", " \xE2\x80\x8B ", "\xE2\x80\x8B"},
      {"byte-order mark U+FEFF is not", "\xEF\xBB\xBF ", "\xEF\xBB\xBF"},
      // Ill-formed bytes are never white space, even when their bits spell a
      // space (overlong forms of U+0020 and U+00A0).
      {"overlong two-byte space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"overlong three-byte space", "\xE0\x80\xA0x\xE0\x80\xA0", "\xE0\x80\xA0x\xE0\x80\xA0"},
      {"overlong four-byte no-break space", "\xF0\x80\x82\xA0x", "\xF0\x80\x82\xA0x"},
      {"a cut sequence", "x\xE3\x80", "x\xE3\x80"},
      {"only white space", " \xE3\x80\x80\t", ""},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.guards);
    EXPECT_EQ(trim_whitespace(row.text), row.trimmed);
  }
}

TEST(SplitAtWhitespace, WordsBetweenRunsOfUnicodeWhiteSpace) {
  struct Row {
    const char* guards;
    std::string text;
    std::vector<std::string_view> words;
  };
  const Row rows[] = {
      {"ASCII runs, leading and trailing", "  a\t\tbc \r\n d  ", {"a", "bc", "d"}},
      {"no-break and ideographic spaces, U+2028",
       "\xD0\xB0\xC2\xA0\xD0\xB1\xE3\x80\x80"
       "c\xE2\x80\xA8"
       "d",
       {"\xD0\xB0", "\xD0\xB1", "c", "d"}},
      {"zero-width space joins",
       "a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},
      {"an overlong space is part of a word",
       "a\xC0\xA0"
       "b",
       {"a\xC0\xA0"
        "b"}},
      {"only white space", " \xE3\x80\x80\n", {}},
      {"empty", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.guards);
    EXPECT_EQ(split_at_whitespace(row.text), row.words);
  }
}

}  // namespace
}  // namespace larkspire
