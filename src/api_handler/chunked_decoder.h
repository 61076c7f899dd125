// Decoder of the chunked transfer coding in upstream responses.
//
// Incremental: it works on whatever bytes the caller has, in pieces of any
// size, and keeps only a partial size line between calls. Each chunk is a
// size line (hexadecimal, either case, an optional leading '+', anything
// from the first ';' on ignored, white space around it trimmed), exactly that
// many data bytes and two bytes that are skipped unread. The zero-size chunk
// is followed by one more line (the end of the trailer) and ends the body.
// A size or trailer line longer than UPSTREAM_MAX_LINE_BYTES (with its line
// end) is an error: the decoder never holds more than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_handler/upstream_limits.h"

namespace larkspire {

class ChunkedDecoder {
 public:
  enum class State { kNeedMore, kDone, kError };

  // Consumes bytes from the front of `input`, appending chunk data to
  // `*body`, and returns how many it consumed: all of `input` while more is
  // needed; up to the end of the body or of the bad size line otherwise.
  size_t feed(std::string_view input, std::string* body);
  // The input ended. A partial size line is taken as the line; the body is
  // complete only when the zero-size chunk was reached.
  void finish();

  State state() const { return state_; }
  // The zero-size chunk was read: the body is whole, at most the line that
  // ends the trailer is still due.
  bool body_complete() const { return state_ == State::kDone || phase_ == Phase::kTrailer; }
  // REQUIRES: state() == kError. "Invalid chunk size header: '<line>'",
  // UPSTREAM_LINE_TOO_LONG or CHUNKED_BODY_CUT_OFF.
  const std::string& error() const { return error_; }

 private:
  enum class Phase { kSizeLine, kData, kDataEnd, kTrailer };

  void size_line_complete();
  void fail(std::string error);

  State state_ = State::kNeedMore;
  Phase phase_ = Phase::kSizeLine;
  std::string line_;        // the size line or trailer line read so far
  uint64_t remaining_ = 0;  // data bytes (kData) or skipped bytes (kDataEnd) still due
  std::string error_;
};

inline constexpr std::string_view CHUNKED_BODY_CUT_OFF =
    "Connection closed before the end of the chunked body";

// The size of a chunk size line (without its line end), absent when it does
// not parse.
std::optional<uint64_t> parse_chunk_size(std::string_view line);

}  // namespace larkspire
