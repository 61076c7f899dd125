/*
 * Reads upstream HTTP lines with a template line reader that works on any source offering
 * buffered(), consume() and fill(). RawSource adapts a ConnReader to it. UpstreamBody is itself
 * such a source; for a chunked body it decodes the framing into its own buffer on each fill.
 * Header helpers find the declared coding and length.
 */
#include "api_handler/upstream_http.h"

#include "utils/ascii.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

// Adapts a ConnReader to the line reader below.
class RawSource {
 public:
  explicit RawSource(ConnReader& reader) : reader_(reader) {}
  std::string_view buffered() const { return reader_.buffered(); }
  void consume(size_t n) { reader_.consume(n); }
  LineRead fill() {
    const IoResult read = reader_.fill();
    LineRead result;
    if (!read.ok()) {
      result.status = LineRead::Status::kReadFailed;
      result.error = read.error;
    }
    result.bytes = read.bytes;
    return result;
  }

 private:
  ConnReader& reader_;
};

// One line from a source of bytes that offers buffered(), consume() and
// fill(). Only bytes that belong to the line are consumed, and never more
// than `max_bytes` of them, whatever the source holds.
template <typename Source>
LineRead read_line_from(Source& source, std::string* line, size_t max_bytes) {
  // Counts only the bytes this call appends, which is what the bound applies to. Text already in
  // *line before the call is not counted.
  size_t appended = 0;
  for (;;) {
    const std::string_view held = source.buffered();
    const size_t room = max_bytes - appended;
    // The search stops at the bound. With max_bytes 10 and 12 buffered bytes whose line feed is at
    // index 11, no line is found, and the next check reports kTooLong without consuming anything.
    const size_t newline = held.substr(0, room).find('\n');
    if (newline != std::string_view::npos) {
      line->append(held.substr(0, newline + 1));
      source.consume(newline + 1);
      LineRead result;
      result.bytes = appended + newline + 1;
      return result;
    }
    if (held.size() > room) {
      LineRead result;
      result.status = LineRead::Status::kTooLong;
      return result;
    }
    // The buffered bytes hold no line feed and fit within the bound, so they join the line and are
    // consumed before more is read.
    line->append(held);
    appended += held.size();
    source.consume(held.size());
    LineRead more = source.fill();
    if (!more.ok()) return more;
    if (more.bytes == 0) {
      LineRead result;
      result.bytes = appended;
      return result;
    }
  }
}

}  // namespace

LineRead read_line(ConnReader& reader, std::string* line, size_t max_bytes) {
  RawSource source(reader);
  return read_line_from(source, line, max_bytes);
}

bool declares_chunked(std::string_view header_block) {
  // Lowercases the whole block before searching, so the header name and value match in any letter
  // case.
  return ascii_lower(header_block).find("transfer-encoding: chunked") != std::string::npos;
}

std::optional<uint64_t> declared_content_length(const std::vector<std::string>& header_lines) {
  constexpr std::string_view NAME = "content-length";
  for (const std::string& line : header_lines) {
    // Matches by prefix, and the first matching line decides. If its value does not parse, the
    // result is absent even when a later line would parse.
    if (ascii_lower(line.substr(0, NAME.size())) != NAME) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return parse_unsigned_decimal(trim_whitespace(std::string_view(line).substr(colon + 1)),
                                  UINT64_MAX);
  }
  return std::nullopt;
}

UpstreamBody::UpstreamBody(ConnReader& reader, bool chunked) : reader_(reader) {
  if (chunked) decoder_.emplace();
}

std::string_view UpstreamBody::buffered() const {
  if (!decoder_) return reader_.buffered();
  return std::string_view(decoded_).substr(decoded_start_);
}

void UpstreamBody::consume(size_t n) {
  if (!decoder_) {
    reader_.consume(n);
    return;
  }
  decoded_start_ += n;
  if (decoded_start_ == decoded_.size()) {
    decoded_.clear();
    decoded_start_ = 0;
  }
}

LineRead UpstreamBody::fill() {
  RawSource raw(reader_);
  if (!decoder_) return raw.fill();
  // Consumed bytes go before more are decoded: the buffer holds at most
  // one read's worth of body beyond the current line.
  decoded_.erase(0, decoded_start_);
  decoded_start_ = 0;
  const size_t before = decoded_.size();
  // Loops until the decoder yields body bytes, since one feed may take only framing bytes and
  // produce nothing.
  while (decoded_.size() == before) {
    if (decoder_->state() == ChunkedDecoder::State::kError) {
      LineRead result;
      result.status = LineRead::Status::kBadFraming;
      result.framing_error = decoder_->error();
      return result;
    }
    // Past the zero-size chunk nothing more belongs to the body.
    if (decoder_->state() == ChunkedDecoder::State::kDone || decoder_->body_complete()) break;
    if (reader_.buffered().empty()) {
      LineRead read = raw.fill();
      if (!read.ok() || read.bytes == 0) return read;
    }
    // Only the bytes the decoder reports as taken are consumed. The rest stay buffered in the
    // reader for the next round.
    reader_.consume(decoder_->feed(reader_.buffered(), &decoded_));
  }
  LineRead result;
  result.bytes = decoded_.size() - before;
  return result;
}

LineRead UpstreamBody::read_line(std::string* line, size_t max_bytes) {
  return read_line_from(*this, line, max_bytes);
}

}  // namespace larkspire
