// Streaming gzip encoder for static files: one gzip member whose payload is
// a single DEFLATE block with the fixed Huffman codes, produced by a greedy
// LZ77 matcher with short hash chains.
//
// Usage: construct, begin_block(), then write() each piece of the file as it
// is read and send what take_output() hands back after it; finish() returns
// the last bytes (end of block, CRC-32 and length). The first take_output()
// returns the 10-byte gzip header alone. Memory stays bounded (about 840 KiB
// per encoder, and one such window kept per thread for its next encoder)
// whatever the input size.
//
// Matching never reaches across pieces: a match ends at the end of the piece
// it starts in, and the last one or two bytes of a piece are always literals.
// The same data fed in different pieces may therefore compress differently,
// but always decompresses to the same bytes. Pieces larger than the 64 KiB
// window are encoded as consecutive 64 KiB pieces.
//
// An encoder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace larkspire {

// Misuse errors, returned instead of output.
inline constexpr char WRITE_BEFORE_BEGIN_BLOCK[] =
    "Ошибка: необходимо вызвать begin_block() перед write()";
inline constexpr char FINISH_WITHOUT_BLOCK[] = "Ошибка: блок не был начат";

class GzipEncoder {
 public:
  GzipEncoder();
  ~GzipEncoder();
  GzipEncoder(GzipEncoder&&) noexcept;
  GzipEncoder& operator=(GzipEncoder&&) noexcept;

  // Starts the one block of the stream. Call once, before the first write.
  void begin_block();

  // Feeds one piece of input. Fails only when no block has been begun (or
  // the stream was already finished).
  [[nodiscard]] Status write(const uint8_t* data, size_t size);
  [[nodiscard]] Status write(std::string_view piece) {
    return write(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  }

  // Everything produced since the last call; the first call returns the
  // gzip header alone. Fewer than 8 pending bits stay behind. Empty when
  // nothing is ready.
  std::string take_output();

  // Ends the stream and returns everything not yet handed back (the header
  // too if take_output() was never called). Fails when no block was begun;
  // after it succeeds the encoder accepts nothing more.
  [[nodiscard]] Result<std::string> finish();

 private:
  struct Window;
  // This thread's spare window, left by the last encoder that ended here.
  static std::unique_ptr<Window>& spare_window();

  void encode_piece(const uint8_t* data, size_t size);
  void reserve_output(size_t bytes);
  void flush_whole_bytes();
  void take_pending(std::string* out);

  std::unique_ptr<Window> window_;  // window ring and hash buckets
  // Positions count on from the window's last stream (see Window), so the
  // first byte of this stream is at stream_start_, not 0, and the input's
  // length is filled_ - stream_start_.
  uint64_t stream_start_;
  uint64_t filled_;  // position after the last byte placed in the window
  uint64_t next_;    // first position not yet encoded
  uint32_t crc_;     // running CRC-32 register of the input
  // Bits not yet in output_, packed from the least significant bit. At most
  // 7 bits after each write (3 after begin_block); complete bytes are moved
  // out in take_output and finish.
  uint64_t bit_buffer_ = 0;
  uint32_t bit_count_ = 0;
  std::unique_ptr<uint8_t[]> output_;  // completed bytes not yet handed back
  size_t output_size_ = 0;
  size_t output_capacity_ = 0;
  bool header_sent_ = false;
  bool block_started_ = false;
  bool finished_ = false;
};

}  // namespace larkspire
