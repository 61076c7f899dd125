// What every response of the server shares: the head builder, the HTML
// error pages and chunked framing. Every response says "HTTP/1.1".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/conn_io.h"

namespace larkspire {

// A response head under construction. Header lines appear in the order they
// are added; nothing is added behind the caller's back except the blank line
// that finish() appends.
class ResponseHead {
 public:
  ResponseHead(uint16_t status, std::string_view reason);

  ResponseHead& content_type(std::string_view type);
  ResponseHead& header(std::string_view name, std::string_view value);
  // Adds "Transfer-Encoding: chunked"; later content_length() calls add nothing.
  ResponseHead& chunked();
  ResponseHead& content_length(uint64_t n);
  ResponseHead& connection_close();
  ResponseHead& finish();

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  bool chunked_ = false;
};

// One error answer: status, reason phrase and the message in the page.
struct HttpError {
  uint16_t status;
  std::string_view reason;
  std::string_view message;
};

// The server's error answers; the pages differ only in these texts.
inline constexpr HttpError HTTP_EMPTY_REQUEST{400, "Bad Request", "Empty Request"};
inline constexpr HttpError HTTP_MALFORMED_REQUEST_LINE{400, "Bad Request",
                                                       "Malformed Request Line"};
inline constexpr HttpError HTTP_ACCESS_DENIED{403, "Forbidden", "Access Denied"};
inline constexpr HttpError HTTP_INVALID_FILE_LOCATION{403, "Forbidden", "Invalid File Location"};
inline constexpr HttpError HTTP_NO_ROUTE{404, "Not Found", "Resource Not Found"};
inline constexpr HttpError HTTP_FILE_NOT_FOUND{404, "Not Found", "Not Found"};
inline constexpr HttpError HTTP_FILE_MISSING{404, "Not Found", "File Missing"};
inline constexpr HttpError HTTP_REQUEST_TIMEOUT{408, "Request Timeout", "Error Processing Request"};
inline constexpr HttpError HTTP_TOO_MANY_REQUESTS{429, "Too Many Requests", "Slow down"};
inline constexpr HttpError HTTP_HEADER_TOO_LARGE{431, "Header Too Large",
                                                 "Error Processing Request"};
inline constexpr HttpError HTTP_INTERNAL_ERROR{500, "Internal Server Error",
                                               "Error Processing Request"};

// The body of an error page; no trailing newline.
std::string error_page_body(uint16_t status, std::string_view message);
// The complete error response (head with "Connection: close", then body).
std::string error_page_response(uint16_t status, std::string_view reason, std::string_view message);

// Writes the error page and flushes. Failures are ignored: a client that is
// gone fails the connection's next read instead.
void write_error_page(ConnWriter& writer, uint16_t status, std::string_view reason,
                      std::string_view message);
void write_error_page(ConnWriter& writer, const HttpError& error);

// One chunk: size in lower-case hex, CRLF, the bytes, CRLF.
// REQUIRES: !bytes.empty() (an empty chunk would end the body)
Status write_chunk(ConnWriter& writer, std::string_view bytes);
// The zero-size chunk that ends a chunked body, then a flush.
Status write_last_chunk(ConnWriter& writer);

}  // namespace larkspire
