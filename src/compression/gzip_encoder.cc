#include "compression/gzip_encoder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compression/deflate_format.h"
#include "utils/crc32.h"

namespace larkspire {

using deflate::BitCode;
using deflate::FixedTables;
using deflate::MAX_DISTANCE;
using deflate::MAX_MATCH;
using deflate::MIN_MATCH;

namespace {

constexpr size_t WINDOW_SIZE = 65536;  // ring of input bytes, by position modulo its size
constexpr size_t HASH_SIZE = 32768;    // 15-bit hash of three bytes
constexpr int MAX_CANDIDATES = 8;      // candidates examined per position
// The gap recorded for a start more than MAX_DISTANCE before the next one:
// following it always leaves the reach (see Bucket).
constexpr uint16_t FAR_GAP = 0xFFFF;
// The ring's first bytes are repeated after its end, so that a match of up
// to MAX_MATCH bytes, compared eight bytes at a time, is read without
// wrapping: the largest read ends WINDOW_SIZE - 1 + MAX_MATCH + 7 bytes in.
// The sixteen bytes compared at every candidate (LeadingBytes) stay inside
// it too; bytes past the input are read there and never count.
constexpr size_t MIRROR_SIZE = 320;
static_assert(MIRROR_SIZE >= MAX_MATCH + 8);

// ((b1 & 0x7F) << 8 | b2) ^ (b0 << 3 | b1 >> 5) of the bytes b0, b1, b2 at
// p: 15 bits. With x = b0 b1 b2 as a big-endian number, the first term is
// x's low 15 bits and the second x >> 13. Reads four bytes.
inline uint32_t hash3(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  const uint32_t x = v >> 8;
  return (x & 0x7FFF) ^ (x >> 13);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes in the order of memory that two 8-byte loads have in common before
// their first difference, 8 if none; `diff` is the loads' XOR.
inline uint32_t equal_leading_bytes(uint64_t diff) {
  const int equal_bits =
      std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
  return static_cast<uint32_t>(equal_bits) / 8;
}

inline void store64_le(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

inline void store32_le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Number of equal bytes at a and b, given that the first `from` are equal;
// at most max_length.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t from,
                             uint32_t max_length) {
  uint32_t length = from;
  while (length < max_length) {
    const uint64_t diff = load64(a + length) ^ load64(b + length);
    if (diff != 0) return std::min(length + equal_leading_bytes(diff), max_length);
    length += 8;
  }
  return max_length;
}

// The sixteen bytes at a position, for counting how many leading bytes of
// another position equal them, up to a limit of at most 16: one comparison
// per candidate.
#if defined(__SSE2__)
class LeadingBytes {
 public:
  LeadingBytes(const uint8_t* p, uint32_t limit) : bytes_(load(p)), stop_(1u << limit) {}
  uint32_t equal_in(const uint8_t* p) const {
    const auto equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(p), bytes_)));
    // A 16-bit mask: its complement has bit 16 set, so this is never 0, and
    // the stop bit caps the count at the limit.
    return static_cast<uint32_t>(__builtin_ctz(~equal | stop_));
  }

 private:
  static __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  __m128i bytes_;
  uint32_t stop_;
};
#else
class LeadingBytes {
 public:
  LeadingBytes(const uint8_t* p, uint32_t limit)
      : low_(load64(p)), high_(load64(p + 8)), limit_(limit) {}
  uint32_t equal_in(const uint8_t* p) const {
    const uint32_t low_equal = equal_leading_bytes(load64(p) ^ low_);
    const uint32_t high_equal = equal_leading_bytes(load64(p + 8) ^ high_);
    return std::min(low_equal < 8 ? low_equal : 8 + high_equal, limit_);
  }

 private:
  uint64_t low_;
  uint64_t high_;
  uint32_t limit_;
};
#endif

}  // namespace

// The candidates of a position are the starts entered before it with the
// same hash, most recent first. The plain form of that list is a chain of
// absolute positions through a table indexed by position modulo the window,
// whose slots are overwritten by starts a window later; a walk that reaches
// such a slot jumps into another start's chain. Those jumps never change the
// result: a slot is overwritten only for a start more than a window (so more
// than MAX_DISTANCE) behind, and a walk that got there through genuine links
// has already seen every start of its hash within reach; a jump leads either
// to starts of another hash (whose first three bytes differ from the current
// ones) or back to starts already seen (equal lengths never replace the
// best). So only the most recent MAX_CANDIDATES starts of each hash matter,
// and only as far as they are within reach: a bucket per hash keeps them,
// the newest as a position and the others as the gaps between neighbours,
// which fit 16 bits while they stay within reach. The candidates then come
// from one bucket load rather than a chain of dependent loads.
struct Bucket {
  uint64_t newest;  // the most recent start
  // gaps[i] lies between the i-th and the (i+1)-th most recent starts, or is
  // FAR_GAP; gaps[7] is never read (it keeps the gaps one 16-byte vector).
  uint16_t gaps[MAX_CANDIDATES];

  // Makes `start` the newest, `gap` after the one before it.
  void enter(uint64_t start, uint16_t gap) {
#if defined(__SSE2__)
    auto* vector = reinterpret_cast<__m128i*>(gaps);
    _mm_storeu_si128(vector, _mm_insert_epi16(_mm_slli_si128(_mm_loadu_si128(vector), 2), gap, 0));
#else
    std::memmove(gaps + 1, gaps, (MAX_CANDIDATES - 2) * sizeof gaps[0]);
    gaps[0] = gap;
#endif
    newest = start;
  }
};
static_assert(MAX_CANDIDATES == 8, "a bucket holds the newest start and seven gaps");

// Positions count on across the streams that use one window in turn: a
// stream starts where its window says, at or beyond every position an
// earlier stream entered in a bucket. Those entries then lie below every
// stream's `lowest` and are never candidates, so a window passes from one
// stream to the next as it is, with no clearing. A new window starts zeroed
// (every bucket's newest start 0, below the first stream's start).
struct GzipEncoder::Window {
  Bucket buckets[HASH_SIZE];
  uint8_t bytes[WINDOW_SIZE + MIRROR_SIZE];
  // A multiple of WINDOW_SIZE, so that a position's place in the ring does
  // not depend on its stream; at least MAX_DISTANCE, so that a position's
  // reach never goes below 0.
  uint64_t next_stream_start = WINDOW_SIZE;
};
static_assert(WINDOW_SIZE >= MAX_DISTANCE);

// The window of the last encoder that ended on this thread, for the next
// one to take. A fresh window is an allocation of some 840 KiB, zeroed;
// whenever the allocator hands such a block back to the system between
// responses (as sanitizer runtimes always do), the next one costs a new
// mapping and a page fault for every page, more than a small response's
// encoding.
std::unique_ptr<GzipEncoder::Window>& GzipEncoder::spare_window() {
  thread_local std::unique_ptr<Window> spare;
  return spare;
}

GzipEncoder::GzipEncoder()
    : window_(spare_window() != nullptr ? std::move(spare_window()) : std::make_unique<Window>()),
      stream_start_(window_->next_stream_start),
      filled_(stream_start_),
      next_(stream_start_),
      crc_(CRC32_INIT) {
  reserve_output(1024);
}

GzipEncoder::~GzipEncoder() {
  if (window_ == nullptr) return;
  window_->next_stream_start = (filled_ + WINDOW_SIZE - 1) / WINDOW_SIZE * WINDOW_SIZE;
  if (spare_window() == nullptr) spare_window() = std::move(window_);
}
GzipEncoder::GzipEncoder(GzipEncoder&&) noexcept = default;
GzipEncoder& GzipEncoder::operator=(GzipEncoder&&) noexcept = default;

void GzipEncoder::begin_block() {
  if (block_started_ || finished_) return;
  bit_buffer_ |= uint64_t{deflate::FINAL_FIXED_BLOCK_HEADER} << bit_count_;
  bit_count_ += deflate::BLOCK_HEADER_BITS;
  block_started_ = true;
}

Status GzipEncoder::write(const uint8_t* data, size_t size) {
  if (!block_started_ || finished_) return Status::error(WRITE_BEFORE_BEGIN_BLOCK);
  crc_ = crc32_update(crc_, data, size);
  // A piece larger than the window would overwrite its own bytes before
  // they are encoded; it is encoded as window-sized pieces instead.
  while (size > 0) {
    const size_t piece = std::min(size, WINDOW_SIZE);
    encode_piece(data, piece);
    data += piece;
    size -= piece;
  }
  return Status::ok();
}

// REQUIRES: size <= WINDOW_SIZE, next_ == filled_ (the previous piece is
// fully encoded).
void GzipEncoder::encode_piece(const uint8_t* data, size_t size) {
  Window& w = *window_;
  const size_t at = filled_ % WINDOW_SIZE;
  const size_t before_wrap = std::min(size, WINDOW_SIZE - at);
  std::memcpy(w.bytes + at, data, before_wrap);
  std::memcpy(w.bytes, data + before_wrap, size - before_wrap);
  // The mirror follows the ring's first bytes when they change.
  if (at < MIRROR_SIZE || before_wrap < size) {
    std::memcpy(w.bytes + WINDOW_SIZE, w.bytes, MIRROR_SIZE);
  }
  filled_ += size;

  // At most 9 bits per input byte (a literal 144..255; a match costs at most
  // 31 bits for 3 or more bytes), plus the bits already pending and the
  // eight bytes every put stores.
  reserve_output(size + size / 8 + 16);
  const FixedTables& t = deflate::fixed_tables();
  uint8_t* out = output_.get() + output_size_;
  uint64_t bits = bit_buffer_;
  uint32_t count = bit_count_;  // < 8 between puts, so a put of <= 31 bits fits
  // Stores all eight bytes of the accumulator and keeps the incomplete one:
  // no branch on how full it is. The bytes beyond the complete ones are
  // overwritten by the next put; reserve_output keeps room for them.
  auto put = [&](BitCode code) {
    bits |= uint64_t{code.bits} << count;
    count += code.length;
    store64_le(out, bits);
    out += count / 8;
    bits >>= count & ~7u;
    count %= 8;
  };

  const uint64_t filled = filled_;
  // The oldest start that may be a candidate: still in the ring, of this
  // stream, and never the stream's first byte (the output has always been
  // made without it, and stays the same).
  const uint64_t window_floor = std::max(filled - WINDOW_SIZE, stream_start_ + 1);
  uint64_t next = next_;
  while (next < filled) {
    const uint64_t remaining = filled - next;
    if (remaining < MIN_MATCH) {
      // The piece's last bytes: literals, and none enters the chains, so the
      // next piece starts fresh.
      for (; next < filled; ++next) put(t.litlen[w.bytes[next % WINDOW_SIZE]]);
      break;
    }
    const uint8_t* current = w.bytes + next % WINDOW_SIZE;
    const uint32_t hash = hash3(current);
    const uint32_t max_length = static_cast<uint32_t>(std::min<uint64_t>(MAX_MATCH, remaining));

    // Sixteen bytes of the current position, compared with each candidate's
    // at once. Reading past the input is harmless: the mirror keeps every
    // read inside the buffer, and lengths are capped at max_length, so bytes
    // beyond it never count.
    const LeadingBytes leading(current, std::min<uint32_t>(max_length, 16));
    // A candidate counts only if it lies at most MAX_DISTANCE back and from
    // window_floor on: that is, from `lowest` on. Candidates only decrease
    // along the walk (see Bucket).
    const uint64_t lowest = std::max(next - MAX_DISTANCE, window_floor);

    // A match needs MIN_MATCH equal bytes: starting from MIN_MATCH - 1,
    // "longer than the best" covers that too.
    uint32_t best_length = MIN_MATCH - 1;
    uint64_t best_candidate = 0;
    const Bucket& bucket = w.buckets[hash];
    uint64_t candidate = bucket.newest;
    if (candidate >= lowest) {
      const uint16_t* gaps = bucket.gaps;
      // Unrolled, every step's exit has a branch (and a history) of its own.
#pragma GCC unroll 8
      for (int examined = 0; examined < MAX_CANDIDATES; ++examined) {
        const uint8_t* c = w.bytes + candidate % WINDOW_SIZE;
        // At most max_length, here and below.
        uint32_t length = leading.equal_in(c);
        if (length == 16) [[unlikely]] {
          length = match_length(c, current, 16, max_length);
          // Nothing later can be longer; an earlier best that reached
          // max_length would have ended the walk already.
          if (length == max_length) {
            best_length = length;
            best_candidate = candidate;
            break;
          }
        }
        // On equal lengths the more recent candidate, found first, stays.
        const bool longer = length > best_length;
        best_length = longer ? length : best_length;
        best_candidate = longer ? candidate : best_candidate;
        // The last candidate has no gap after it.
        if (examined == MAX_CANDIDATES - 1) break;
        // A gap past `lowest` (even below 0: positions stay far below 2^63)
        // ends the walk.
        candidate -= gaps[examined];
        if (static_cast<int64_t>(candidate) < static_cast<int64_t>(lowest)) break;
      }
    }

    const uint64_t start = next;
    if (best_length >= MIN_MATCH) {
      assert(best_length <= MAX_MATCH && "Length out of bounds");
      const uint64_t best_distance = next - best_candidate;
      assert(best_distance >= 1 && best_distance <= MAX_DISTANCE && "Distance out of bounds");
      const uint32_t distance = static_cast<uint32_t>(best_distance);
      const deflate::DistanceCode& d = t.distance[deflate::distance_code(t, distance)];
      // Length code with extra bits (at most 13) and distance code with
      // extra bits (at most 18) go out as one put of at most 31 bits.
      const BitCode length_code = t.match_length[best_length];
      const uint32_t distance_bits =
          d.reversed_code | ((distance - d.base) << deflate::DISTANCE_CODE_BITS);
      put({length_code.bits | (distance_bits << length_code.length),
           length_code.length + deflate::DISTANCE_CODE_BITS + d.extra_bits});
      next += best_length;
    } else {
      put(t.litlen[*current]);
      next += 1;
    }
    // Only where a literal or a match starts enters the chains.
    Bucket& entered = w.buckets[hash];
    // A start out of reach (or of an earlier stream) is followed by
    // FAR_GAP, which ends every walk before the gaps behind it.
    const uint64_t gap = start - entered.newest;
    entered.enter(start, gap <= MAX_DISTANCE ? static_cast<uint16_t>(gap) : FAR_GAP);
  }

  next_ = next;
  bit_buffer_ = bits;
  bit_count_ = count;
  output_size_ = static_cast<size_t>(out - output_.get());
}

void GzipEncoder::reserve_output(size_t bytes) {
  if (output_capacity_ - output_size_ >= bytes) return;
  const size_t capacity = std::max({output_capacity_ * 2, output_size_ + bytes, size_t{1024}});
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (output_size_ > 0) std::memcpy(grown.get(), output_.get(), output_size_);
  output_ = std::move(grown);
  output_capacity_ = capacity;
}

void GzipEncoder::flush_whole_bytes() {
  reserve_output(8);
  while (bit_count_ >= 8) {
    output_[output_size_++] = static_cast<uint8_t>(bit_buffer_);
    bit_buffer_ >>= 8;
    bit_count_ -= 8;
  }
}

void GzipEncoder::take_pending(std::string* out) {
  out->append(reinterpret_cast<const char*>(output_.get()), output_size_);
  output_size_ = 0;
}

std::string GzipEncoder::take_output() {
  if (!header_sent_) {
    // The header goes out alone; the first piece's bytes wait for the next call.
    header_sent_ = true;
    return std::string(deflate::GZIP_HEADER.begin(), deflate::GZIP_HEADER.end());
  }
  flush_whole_bytes();
  std::string out;
  take_pending(&out);
  return out;
}

Result<std::string> GzipEncoder::finish() {
  if (!block_started_ || finished_) return Error{FINISH_WITHOUT_BLOCK};
  finished_ = true;
  std::string out;
  if (!header_sent_) {
    header_sent_ = true;
    out.assign(deflate::GZIP_HEADER.begin(), deflate::GZIP_HEADER.end());
  }
  // End of block, then the last partial byte padded with zero bits.
  const BitCode end_of_block = deflate::fixed_tables().litlen[deflate::END_OF_BLOCK];
  bit_buffer_ |= uint64_t{end_of_block.bits} << bit_count_;
  bit_count_ += end_of_block.length;
  flush_whole_bytes();
  if (bit_count_ > 0) {
    output_[output_size_++] = static_cast<uint8_t>(bit_buffer_);
    bit_buffer_ = 0;
    bit_count_ = 0;
  }
  take_pending(&out);
  uint8_t trailer[8];
  store32_le(trailer, crc32_finish(crc_));
  // The input's length modulo 2^32.
  store32_le(trailer + 4, static_cast<uint32_t>(filled_ - stream_start_));
  out.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
  return out;
}

}  // namespace larkspire
