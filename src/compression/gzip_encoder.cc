#include "compression/gzip_encoder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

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
constexpr int MAX_CANDIDATES = 8;      // chain positions examined per position
constexpr uint64_t NO_POSITION = ~uint64_t{0};
// The ring's first bytes are repeated after its end, so that a match of up
// to MAX_MATCH bytes, compared eight bytes at a time, is read without
// wrapping: the largest read ends WINDOW_SIZE - 1 + MAX_MATCH + 7 bytes in.
constexpr size_t MIRROR_SIZE = 320;
static_assert(MIRROR_SIZE >= MAX_MATCH + 8);

// ((b1 & 0x7F) << 8 | b2) ^ (b0 << 3 | b1 >> 5): 15 bits.
inline uint32_t hash3(const uint8_t* p) {
  return ((static_cast<uint32_t>(p[1] & 0x7F) << 8) | p[2]) ^
         ((static_cast<uint32_t>(p[0]) << 3) | (p[1] >> 5));
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store32_le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Number of equal bytes at a and b, at least MIN_MATCH (already compared)
// and at most max_length.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t max_length) {
  uint32_t length = MIN_MATCH;
  while (length < max_length) {
    const uint64_t diff = load64(a + length) ^ load64(b + length);
    if (diff != 0) {
      const int equal_bits = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                        : std::countl_zero(diff);
      return std::min(length + static_cast<uint32_t>(equal_bits / 8), max_length);
    }
    length += 8;
  }
  return max_length;
}

}  // namespace

struct GzipEncoder::Window {
  // Most recent match or literal start per hash value, NO_POSITION if none.
  uint64_t head[HASH_SIZE];
  // prev[p % WINDOW_SIZE]: the start entered before p with the same hash.
  // Only read for positions taken from head or prev, which were entered and
  // so wrote their slot first; the table therefore needs no initialisation.
  uint64_t prev[WINDOW_SIZE];
  uint8_t bytes[WINDOW_SIZE + MIRROR_SIZE];
};

GzipEncoder::GzipEncoder() : window_(std::make_unique_for_overwrite<Window>()), crc_(CRC32_INIT) {
  std::fill(std::begin(window_->head), std::end(window_->head), NO_POSITION);
  // Bytes past the input are compared (and then ignored) by match_length.
  std::memset(window_->bytes, 0, sizeof window_->bytes);
  reserve_output(1024);
}

GzipEncoder::~GzipEncoder() = default;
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
  total_ += size;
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
  std::memcpy(w.bytes + WINDOW_SIZE, w.bytes, MIRROR_SIZE);
  filled_ += size;

  // At most 9 bits per input byte (a literal 144..255; a match costs at most
  // 31 bits for 3 or more bytes), plus the bits already pending.
  reserve_output(size + size / 8 + 16);
  const FixedTables& t = deflate::fixed_tables();
  uint8_t* out = output_.get() + output_size_;
  uint64_t bits = bit_buffer_;
  uint32_t count = bit_count_;  // < 32 between puts, so a put of <= 31 bits fits
  auto put = [&](BitCode code) {
    bits |= uint64_t{code.bits} << count;
    count += code.length;
    if (count >= 32) {
      store32_le(out, static_cast<uint32_t>(bits));
      out += 4;
      bits >>= 32;
      count -= 32;
    }
  };

  const uint64_t filled = filled_;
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

    uint32_t best_length = 0;
    uint64_t best_distance = 0;
    uint64_t candidate = w.head[hash];
    for (int examined = 0; examined < MAX_CANDIDATES && candidate != NO_POSITION; ++examined) {
      // Position 0 is never a candidate, and a position counts only while
      // its bytes are still in the window and within reach.
      if (candidate != 0 && candidate < next && next - candidate <= MAX_DISTANCE &&
          filled - candidate <= WINDOW_SIZE) {
        const uint8_t* c = w.bytes + candidate % WINDOW_SIZE;
        // Only a strictly longer match can win, so a candidate that differs
        // at the current best length is skipped without measuring it.
        if (c[best_length] == current[best_length] && c[0] == current[0] && c[1] == current[1] &&
            c[2] == current[2]) {
          const uint32_t length = match_length(c, current, max_length);
          // Strictly longer only: on a tie the more recent candidate stays.
          if (length > best_length) {
            best_length = length;
            best_distance = next - candidate;
            if (length == max_length) break;  // nothing later can be longer
          }
        }
      }
      candidate = w.prev[candidate % WINDOW_SIZE];
    }

    const uint64_t start = next;
    if (best_length >= MIN_MATCH) {
      assert(best_length <= MAX_MATCH && "Length out of bounds");
      assert(best_distance >= 1 && best_distance <= MAX_DISTANCE && "Distance out of bounds");
      put(t.match_length[best_length]);
      const uint32_t distance = static_cast<uint32_t>(best_distance);
      const deflate::DistanceCode& d = t.distance[deflate::distance_code(t, distance)];
      put({d.reversed_code | ((distance - d.base) << deflate::DISTANCE_CODE_BITS),
           deflate::DISTANCE_CODE_BITS + d.extra_bits});
      next += best_length;
    } else {
      put(t.litlen[*current]);
      next += 1;
    }
    // Only where a literal or a match starts enters the chains.
    w.prev[start % WINDOW_SIZE] = w.head[hash];
    w.head[hash] = start;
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
  store32_le(trailer + 4, static_cast<uint32_t>(total_));  // length modulo 2^32
  out.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
  return out;
}

}  // namespace larkspire
