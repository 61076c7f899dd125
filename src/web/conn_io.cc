/*
 * Buffers one connection's input and output over sockets it does not own. ConnReader keeps
 * unconsumed bytes in [start_, end_) and compacts them to the front before each socket read,
 * growing the buffer so every read has read_size_ bytes of room. ConnWriter queues bytes in [0,
 * used_) and sends when the buffer fills. Oversized data goes out together with the queue in one
 * call. File pieces may gather up to GATHER_LIMIT before a flush shrinks the buffer back to
 * BUFFER_SIZE.
 */
#include "web/conn_io.h"

#include <algorithm>
#include <cstring>

namespace larkspire {

ConnReader::ConnReader(const Socket& socket, size_t read_size)
    : socket_(socket), read_size_(std::max<size_t>(read_size, 1)) {}

void ConnReader::consume(size_t n) {
  start_ += n;
  // Resetting when empty spares the next fill its memmove.
  if (start_ == end_) start_ = end_ = 0;
}

IoResult ConnReader::fill() {
  return fill(/*wait=*/true);
}

IoResult ConnReader::fill_available() {
  return fill(/*wait=*/false);
}

IoResult ConnReader::fill(bool wait) {
  // Reclaim consumed space before growing, so a long keep-alive connection
  // never holds more than one request's worth of bytes.
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buffer_.size() < end_ + read_size_) buffer_.resize(end_ + read_size_);
  const IoResult result = wait ? receive_some(socket_, buffer_.data() + end_, read_size_)
                               : receive_available(socket_, buffer_.data() + end_, read_size_);
  end_ += result.bytes;
  return result;
}

IoResult ConnReader::read(void* out, size_t capacity) {
  const std::string_view held = buffered();
  if (!held.empty()) {
    // Only buffered bytes are returned, even when there are fewer than `capacity`; the socket is
    // read only once the buffer is empty.
    const size_t n = std::min(capacity, held.size());
    std::memcpy(out, held.data(), n);
    consume(n);
    return IoResult{n, 0};
  }
  return receive_some(socket_, out, capacity);
}

ConnWriter::ConnWriter(const Socket& socket) : socket_(socket), buffer_(BUFFER_SIZE, '\0') {}

void ConnWriter::append(std::string_view bytes) {
  if (buffer_.size() < used_ + bytes.size()) buffer_.resize(used_ + bytes.size());
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

Status ConnWriter::write(std::string_view bytes) {
  // With 8000 bytes queued, a 100-byte write is queued. A 500-byte one flushes the 8000 and queues
  // the 500, and a 10000-byte one leaves with the 8000 in one send.
  if (used_ + bytes.size() <= BUFFER_SIZE) {
    append(bytes);
    if (used_ == BUFFER_SIZE) return flush();
    return Status::ok();
  }
  if (bytes.size() >= BUFFER_SIZE) {
    // Large data goes out with what is queued (a response head, say) in one
    // call, never copied through the buffer.
    const IoResult result = send_all(socket_, queued(), bytes);
    used_ = 0;
    return check(result);
  }
  if (Status status = flush(); !status.is_ok()) return status;
  append(bytes);
  return Status::ok();
}

Result<size_t> ConnWriter::write_from(FileReader& file, size_t count) {
  if (used_ + count > GATHER_LIMIT) {
    if (Status status = flush(); !status.is_ok()) return status;
  }
  if (buffer_.size() < used_ + count) buffer_.resize(used_ + count);
  const Result<size_t> read = file.read(buffer_.data() + used_, count);
  if (!read.is_ok()) return read;
  used_ += *read;
  if (used_ > GATHER_LIMIT) {
    if (Status status = flush(); !status.is_ok()) return status;
  }
  return read;
}

Status ConnWriter::flush() {
  if (used_ == 0) return Status::ok();
  Status status = send(queued());
  used_ = 0;
  // A piece beyond GATHER_LIMIT (a large io_buffer_size) is not kept.
  if (buffer_.size() > GATHER_LIMIT) std::string(BUFFER_SIZE, '\0').swap(buffer_);
  return status;
}

Status ConnWriter::send(std::string_view bytes) {
  return check(send_all(socket_, bytes.data(), bytes.size()));
}

Status ConnWriter::check(const IoResult& result) {
  if (result.ok()) return Status::ok();
  last_error_ = result.error;
  return Status::error(std::string("Failed to write response: ") + std::strerror(result.error));
}

}  // namespace larkspire
