// Streaming a file through a compressor as a chunked response body.
//
// The encoder is fed one io_buffer_size piece at a time and whatever it has
// produced is sent as one chunk after every piece, so neither the file nor
// its compressed form is ever held whole.
//
// Encoder requirements (GzipEncoder meets them): write(std::string_view)
// returns a Status; take_output() returns a contiguous byte container
// (data(), size()), possibly empty; finish() returns a Result of such a
// container holding the stream's last bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/file_io.h"
#include "web/conn_io.h"
#include "web/http_infra.h"

namespace larkspire {

struct BodyResult {
  bool complete = false;     // every byte sent and the body terminated
  uint64_t bytes = 0;        // payload bytes of all chunks (the compressed size)
  bool client_gone = false;  // failed because the client went away
};

namespace compressed_body_detail {

template <typename Bytes>
std::string_view as_view(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace compressed_body_detail

// Sends the compressed file as chunks and the terminating zero chunk, then
// flushes. Stops at the first read or send error; the body is then left
// unterminated, which the client can tell from a complete one.
template <typename Encoder>
BodyResult send_compressed_body(Encoder& encoder, FileReader& file, ConnWriter& writer,
                                size_t piece_size) {
  using compressed_body_detail::as_view;
  BodyResult result;
  std::string piece(piece_size, '\0');
  const auto send = [&](std::string_view bytes) {
    if (bytes.empty()) return true;
    if (!write_chunk(writer, bytes).is_ok()) {
      result.client_gone = writer.client_gone();
      return false;
    }
    result.bytes += bytes.size();
    return true;
  };
  for (;;) {
    const Result<size_t> read = file.read(piece.data(), piece.size());
    if (!read) return result;
    if (*read == 0) break;
    if (!encoder.write(std::string_view(piece.data(), *read)).is_ok()) return result;
    if (!send(as_view(encoder.take_output()))) return result;
  }
  auto last = encoder.finish();
  if (!last.is_ok() || !send(as_view(last.value()))) return result;
  if (!write_last_chunk(writer).is_ok()) {
    result.client_gone = writer.client_gone();
    return result;
  }
  result.complete = true;
  return result;
}

}  // namespace larkspire
