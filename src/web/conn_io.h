// Buffered reading and writing on one client connection.
//
// ConnReader keeps the bytes received but not yet consumed, so the request
// head parser can work on them in place and a route handler finds the first
// body bytes already there. ConnWriter collects small writes (a response
// head, short bodies, chunk frames) into one send. Neither owns the socket:
// the connection does, and outlives both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/file_io.h"
#include "utils/net.h"
#include "utils/result.h"

namespace larkspire {

class ConnReader {
 public:
  // `read_size` is the most one socket read asks for (io_buffer_size).
  ConnReader(const Socket& socket, size_t read_size);

  // Received bytes not yet consumed.
  std::string_view buffered() const {
    return std::string_view(buffer_.data() + start_, end_ - start_);
  }
  // Drops the first `n` buffered bytes. REQUIRES: n <= buffered().size()
  void consume(size_t n);
  // One socket read appended to the buffer; bytes == 0 means the peer
  // closed. The buffer grows as needed: callers bound it by what they ask.
  IoResult fill();
  // The same, but takes only what has already arrived: with nothing there
  // it fails at once with a time-out error (is_timeout), whatever the
  // socket's receive time-out.
  IoResult fill_available();
  // Copies up to `capacity` bytes: buffered ones first, otherwise one socket
  // read straight into `out`.
  IoResult read(void* out, size_t capacity);

 private:
  IoResult fill(bool wait);

  const Socket& socket_;
  size_t read_size_;
  // Bytes [start_, end_) are unconsumed; the rest is room for reads, kept
  // between requests so that a read never pays for clearing it.
  std::string buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

class ConnWriter {
 public:
  static constexpr size_t BUFFER_SIZE = 8192;
  // How far the buffer grows to take a file's pieces (write_from): enough
  // for a small file's body to leave with its head in one send, so that the
  // client receives the whole answer at once. A connection keeps at most
  // this much between requests.
  static constexpr size_t GATHER_LIMIT = 32768;

  explicit ConnWriter(const Socket& socket);

  // Queues `bytes`; sends when the buffer fills. Data larger than the buffer
  // goes straight to the socket after what is queued.
  Status write(std::string_view bytes);
  // Queues up to `count` bytes read from `file`, read straight into the
  // buffer; what is queued is sent first when the piece would take the
  // buffer beyond GATHER_LIMIT, and a piece larger than that is sent at
  // once. Returns the bytes read, 0 at the end of the file; an error is the
  // file's, or a send's (then last_error() is set).
  Result<size_t> write_from(FileReader& file, size_t count);
  Status flush();

  // System error number of the last failed send, 0 if none failed.
  int last_error() const { return last_error_; }
  // Whether the last failure was the client going away (status 499).
  bool client_gone() const { return is_peer_gone(last_error_); }

 private:
  std::string_view queued() const { return std::string_view(buffer_.data(), used_); }
  // Adds to what is queued, growing the buffer if need be.
  void append(std::string_view bytes);
  Status send(std::string_view bytes);
  // Records a failed send's error number.
  Status check(const IoResult& result);

  const Socket& socket_;
  // Bytes [0, used_) are queued. The buffer keeps its size between sends,
  // so that a read into it never pays for clearing the room first.
  std::string buffer_;
  size_t used_ = 0;
  int last_error_ = 0;
};

}  // namespace larkspire
