// Reading the HTTP responses of the upstream LLM server: lines through a
// buffered reader, the header block, the framing it declares, and a body
// read line by line with that framing removed.
//
// The upstream is trusted to speak HTTP/1.1 but not to be well-behaved;
// none of these functions look at the status line, and every line read has
// a bound (upstream_limits.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_handler/chunked_decoder.h"
#include "api_handler/upstream_limits.h"
#include "web/conn_io.h"

namespace larkspire {

// Outcome of reading one line from the upstream.
struct LineRead {
  enum class Status {
    kOk,          // `bytes` appended: 0 at the end of the stream or body
    kReadFailed,  // `error` holds the system error number
    kTooLong,     // the line passes the bound; the exchange cannot go on
    kBadFraming,  // `framing_error` holds the chunked decoder's text
  };
  Status status = Status::kOk;
  size_t bytes = 0;
  int error = 0;
  std::string framing_error;

  bool ok() const { return status == Status::kOk; }
};

// Appends one line, up to and including its line feed, to `*line`. At the
// end of the stream the line may lack its line feed; a further call then
// reads 0 bytes. A line of more than `max_bytes` (its line feed included)
// is kTooLong; no more than `max_bytes` of it are read.
LineRead read_line(ConnReader& reader, std::string* line, size_t max_bytes);

// Whether a lower-cased header block declares the chunked coding: exactly
// "transfer-encoding: chunked", one space after the colon.
bool declares_chunked(std::string_view header_block);

// The length declared by the first header line that, lower-cased, begins
// with "content-length": the text after its first ':', trimmed, as an
// unsigned decimal (an optional '+'). Absent when there is none or it does
// not parse.
std::optional<uint64_t> declared_content_length(const std::vector<std::string>& header_lines);

// The body of an upstream response after its head, read line by line as it
// arrives: with the chunked framing removed when the head declares it, so
// that chunk borders may fall anywhere in a line; otherwise the bytes as
// sent. The body ends where the stream ends or, when chunked, at the
// zero-size chunk. Borrows `reader`, which must outlive it.
class UpstreamBody {
 public:
  UpstreamBody(ConnReader& reader, bool chunked);
  UpstreamBody(const UpstreamBody&) = delete;
  UpstreamBody& operator=(const UpstreamBody&) = delete;

  // As read_line above, over the body. The end of the stream inside a
  // chunk also ends the body.
  LineRead read_line(std::string* line, size_t max_bytes);

  // The source of read_line: body bytes not yet consumed.
  std::string_view buffered() const;
  void consume(size_t n);
  // Makes more body bytes available: kOk with `bytes` 0 at the end.
  LineRead fill();

 private:
  ConnReader& reader_;
  std::optional<ChunkedDecoder> decoder_;  // present for a chunked body
  std::string decoded_;                    // bytes [decoded_start_, size) are unconsumed
  size_t decoded_start_ = 0;
};

}  // namespace larkspire
