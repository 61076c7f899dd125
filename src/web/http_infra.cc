/*
 * Builds HTTP/1.1 response text and writes it through a ConnWriter. ResponseHead appends a status
 * line and header lines to one string in call order, and finish() adds the blank line that ends
 * the head, so it comes last. The error-page helpers pair a small HTML body with a head that sets
 * its length and closes the connection. The chunk helpers frame body pieces for chunked transfer.
 */
#include "web/http_infra.h"

#include <cassert>

namespace larkspire {
namespace {

constexpr size_t HEAD_INITIAL_CAPACITY = 512;

}  // namespace

ResponseHead::ResponseHead(uint16_t status, std::string_view reason) {
  bytes_.reserve(HEAD_INITIAL_CAPACITY);
  bytes_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  bytes_.append(reason).append("\r\n");
}

ResponseHead& ResponseHead::content_type(std::string_view type) {
  return header("Content-Type", type);
}

ResponseHead& ResponseHead::header(std::string_view name, std::string_view value) {
  bytes_.append(name).append(": ").append(value).append("\r\n");
  return *this;
}

ResponseHead& ResponseHead::chunked() {
  chunked_ = true;
  return header("Transfer-Encoding", "chunked");
}

ResponseHead& ResponseHead::content_length(uint64_t n) {
  // Only a chunked() called before this suppresses the length header.
  if (!chunked_) header("Content-Length", std::to_string(n));
  return *this;
}

ResponseHead& ResponseHead::connection_close() {
  return header("Connection", "close");
}

ResponseHead& ResponseHead::finish() {
  bytes_.append("\r\n");
  return *this;
}

std::string error_page_body(uint16_t status, std::string_view message) {
  const std::string code = std::to_string(status);
  std::string body;
  body.reserve(192 + message.size());
  body.append("<html>\n<head><title>").append(code).append("</title></head>\n");
  body.append("<body bgcolor=\"white\">\n<center><h1>").append(code).append(" ");
  // `message` is inserted into the HTML unchanged, so callers pass it as ready HTML text.
  body.append(message).append("</h1></center>\n<hr><center>orvane</center>\n</body>\n</html>");
  return body;
}

std::string error_page_response(uint16_t status, std::string_view reason,
                                std::string_view message) {
  const std::string body = error_page_body(status, message);
  ResponseHead head(status, reason);
  head.content_type("text/html; charset=utf-8")
      .content_length(body.size())
      .connection_close()
      .finish();
  return head.bytes() + body;
}

void write_error_page(ConnWriter& writer, uint16_t status, std::string_view reason,
                      std::string_view message) {
  // The flush is skipped when the write already failed.
  if (!writer.write(error_page_response(status, reason, message)).is_ok()) return;
  (void)writer.flush();
}

void write_error_page(ConnWriter& writer, const HttpError& error) {
  write_error_page(writer, error.status, error.reason, error.message);
}

Status write_chunk(ConnWriter& writer, std::string_view bytes) {
  // A zero-size chunk would end the body, which is write_last_chunk's job.
  assert(!bytes.empty());
  static constexpr char HEX[] = "0123456789abcdef";
  char size_line[20];
  size_t pos = sizeof size_line;
  size_line[--pos] = '\n';
  size_line[--pos] = '\r';
  size_t n = bytes.size();
  do {
    size_line[--pos] = HEX[n & 0xF];
    n >>= 4;
  } while (n != 0);
  if (Status s = writer.write(std::string_view(size_line + pos, sizeof size_line - pos)); !s) {
    return s;
  }
  if (Status s = writer.write(bytes); !s) return s;
  return writer.write("\r\n");
}

Status write_last_chunk(ConnWriter& writer) {
  if (Status s = writer.write("0\r\n\r\n"); !s) return s;
  return writer.flush();
}

}  // namespace larkspire
