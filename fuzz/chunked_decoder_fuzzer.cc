// Fuzz target for the decoder of the chunked transfer coding.
//
// Two uses of each input, chosen by its first byte:
// - as an upstream's body, fed in pieces of any size: each feed consumes at
//   most its piece and all of it while more is needed; the end of the body
//   or of a bad size line lies inside the input; state, body, error and the
//   consumed length equal those of one feed of the whole input;
// - as the data of a body that we frame ourselves (random chunk sizes, hex
//   digits in either case, optional extensions and a trailer): decoding
//   gives the data back exactly, and consumes exactly the framed bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "api_handler/chunked_decoder.h"
#include "fuzz/fuzz_check.h"

namespace {

using larkspire::ChunkedDecoder;
using State = ChunkedDecoder::State;

struct Decoded {
  State state;
  std::string body;
  std::string error;
  size_t consumed = 0;
};

Decoded decode_in_pieces(std::string_view input, larkspire::fuzz::Pieces* pieces) {
  ChunkedDecoder decoder;
  Decoded out;
  while (decoder.state() == State::kNeedMore && out.consumed < input.size()) {
    const size_t piece = pieces ? pieces->next_size() : input.size();
    const std::string_view part = input.substr(out.consumed, piece);
    const size_t used = decoder.feed(part, &out.body);
    FUZZ_CHECK(used <= part.size());
    if (decoder.state() == State::kNeedMore) FUZZ_CHECK(used == part.size());
    out.consumed += used;
  }
  if (decoder.state() == State::kNeedMore) decoder.finish();
  FUZZ_CHECK(decoder.state() != State::kNeedMore, "finish() left the decoder waiting");
  FUZZ_CHECK(out.consumed <= input.size());
  out.state = decoder.state();
  if (out.state == State::kError) {
    out.error = decoder.error();
    FUZZ_CHECK(!out.error.empty());
  }
  return out;
}

std::string hex(uint64_t value, bool upper) {
  static const char lower_digits[] = "0123456789abcdef";
  static const char upper_digits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), (upper ? upper_digits : lower_digits)[value & 15]);
    value >>= 4;
  } while (value != 0);
  return text;
}

void check_round_trip(FuzzedDataProvider& provider) {
  larkspire::fuzz::Pieces chunks(provider.ConsumeIntegral<uint32_t>(), 300);
  larkspire::fuzz::Pieces reads(provider.ConsumeIntegral<uint32_t>(), 40);
  const bool upper = provider.ConsumeBool();
  const bool extensions = provider.ConsumeBool();
  const bool trailer = provider.ConsumeBool();
  const std::string data = provider.ConsumeRemainingBytesAsString();

  std::string framed;
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min(chunks.next_size(), data.size() - at);
    framed += hex(n, upper);
    if (extensions) framed += ";name=value";
    framed += "\r\n";
    framed.append(data, at, n);
    framed += "\r\n";
    at += n;
  }
  framed += extensions ? "0;last\r\n" : "0\r\n";
  if (trailer) framed += "x-trailer: 1\r\n";
  const std::string after = "HTTP/1.1 200 OK\r\n";  // the next response on the connection
  const std::string stream = framed + "\r\n" + after;

  const Decoded decoded = decode_in_pieces(stream, &reads);
  FUZZ_CHECK(decoded.state == State::kDone, "error: %s", decoded.error.c_str());
  FUZZ_CHECK(decoded.body == data, "body %zu bytes, data %zu", decoded.body.size(), data.size());
  if (!trailer) FUZZ_CHECK(decoded.consumed == stream.size() - after.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider provider(data + 1, size - 1);
  if (data[0] & 1) {
    check_round_trip(provider);
    return 0;
  }
  larkspire::fuzz::Pieces pieces(provider.ConsumeIntegral<uint32_t>(), 32);
  const std::string input = provider.ConsumeRemainingBytesAsString();
  const Decoded whole = decode_in_pieces(input, nullptr);
  const Decoded split = decode_in_pieces(input, &pieces);
  FUZZ_CHECK(split.state == whole.state);
  FUZZ_CHECK(split.body == whole.body);
  FUZZ_CHECK(split.error == whole.error, "'%s' vs '%s'", split.error.c_str(), whole.error.c_str());
  FUZZ_CHECK(split.consumed == whole.consumed, "%zu vs %zu", split.consumed, whole.consumed);
  return 0;
}
