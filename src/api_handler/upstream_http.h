// Reading the HTTP responses of the upstream LLM server: lines through a
// buffered reader, the header block, and the framing it declares.
//
// The upstream is trusted to speak HTTP/1.1 but not to be well-behaved;
// none of these functions look at the status line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/conn_io.h"

namespace larkspire {

// Outcome of reading from the upstream: `bytes` read (0 at end of stream),
// or the system error number.
struct LineRead {
  size_t bytes = 0;
  int error = 0;
  bool ok() const { return error == 0; }
};

// Appends one line, up to and including its line feed, to `*line`. At the
// end of the stream the line may lack its line feed; a further call then
// reads 0 bytes.
LineRead read_line(ConnReader& reader, std::string* line);

// Whether a lower-cased header block declares the chunked coding: exactly
// "transfer-encoding: chunked", one space after the colon.
bool declares_chunked(std::string_view header_block);

// The length declared by the first header line that, lower-cased, begins
// with "content-length": the text after its first ':', trimmed, as an
// unsigned decimal (an optional '+'). Absent when there is none or it does
// not parse.
std::optional<uint64_t> declared_content_length(const std::vector<std::string>& header_lines);

}  // namespace larkspire
