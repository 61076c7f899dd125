/*
 * Decodes the chunked transfer coding incrementally. feed walks a phase machine over each input
 * piece (size line, data, two skipped bytes, trailer), appending the data to the caller's body,
 * and finish settles input that ended partway. Only a partial size or trailer line is kept between
 * calls. state_ leaves kNeedMore once, to kDone or kError, and after that feed consumes nothing.
 */
#include "api_handler/chunked_decoder.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "utils/ascii.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  // With its line end removed, "1A;ext=x" yields 26, and "zz" yields nothing.
  return parse_unsigned_hex(trim_whitespace(line.substr(0, line.find(';'))));
}

void ChunkedDecoder::fail(std::string error) {
  state_ = State::kError;
  error_ = std::move(error);
}

void ChunkedDecoder::size_line_complete() {
  const std::string_view line = without_line_end(line_);
  const std::optional<uint64_t> size = parse_chunk_size(line);
  if (!size) {
    fail("Invalid chunk size header: '" + std::string(line) + "'");
  } else if (*size == 0) {
    phase_ = Phase::kTrailer;
  } else {
    phase_ = Phase::kData;
    remaining_ = *size;
  }
  // Clearing here means the trailer line, or the next size line, starts from empty.
  line_.clear();
}

size_t ChunkedDecoder::feed(std::string_view input, std::string* body) {
  size_t used = 0;
  while (state_ == State::kNeedMore && used < input.size()) {
    const std::string_view rest = input.substr(used);
    switch (phase_) {
      case Phase::kSizeLine:
      case Phase::kTrailer: {
        const size_t newline = rest.find('\n');
        const size_t take = newline == std::string_view::npos ? rest.size() : newline + 1;
        // The subtraction form cannot overflow. A line that would pass the limit fails before it
        // is stored, so line_ never exceeds the limit.
        if (take > UPSTREAM_MAX_LINE_BYTES - line_.size()) {
          fail(std::string(UPSTREAM_LINE_TOO_LONG));
          break;
        }
        line_.append(rest.substr(0, take));
        used += take;
        // Without a newline the whole rest was taken, and the line is finished by a later feed.
        if (newline == std::string_view::npos) break;
        if (phase_ == Phase::kTrailer) {
          state_ = State::kDone;  // what the trailer line says is ignored
        } else {
          size_line_complete();
        }
        break;
      }
      case Phase::kData: {
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(remaining_, static_cast<uint64_t>(rest.size())));
        body->append(rest.substr(0, take));
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          phase_ = Phase::kDataEnd;
          // The two bytes after the data are skipped without checking what they are.
          remaining_ = 2;
        }
        break;
      }
      case Phase::kDataEnd: {
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(remaining_, static_cast<uint64_t>(rest.size())));
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) phase_ = Phase::kSizeLine;
        break;
      }
    }
  }
  return used;
}

void ChunkedDecoder::finish() {
  if (state_ != State::kNeedMore) return;
  if (phase_ == Phase::kSizeLine) {
    // A line cut off by the end of the input counts as the whole line.
    size_line_complete();
    if (state_ == State::kError) return;
  }
  if (phase_ == Phase::kTrailer) {
    state_ = State::kDone;  // a missing trailer line is not an error
    return;
  }
  fail(std::string(CHUNKED_BODY_CUT_OFF));
}

}  // namespace larkspire
