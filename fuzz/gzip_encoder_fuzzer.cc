// Fuzz target for the gzip encoder.
//
// The input (after the bytes that choose piece sizes) is a file fed to the
// encoder in pieces of random size, its output taken after some pieces and
// not others. Checks, besides the sanitizers': the first output is the
// 10-byte gzip header; zlib inflates the whole output to exactly the input
// and finds the gzip member complete (CRC-32 and length) with nothing after
// it; the encoder refuses writes before begin_block() and after finish().
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <string>

#include "compression/gzip_encoder.h"
#include "fuzz/fuzz_check.h"

namespace {

// The whole gzip member inflated, or the zlib message of why not.
bool inflate_gzip(const std::string& compressed, std::string* out, std::string* why) {
  z_stream stream{};
  FUZZ_CHECK(inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  char buffer[16384];
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out->append(buffer, sizeof buffer - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ended early
  }
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  if (!whole) *why = stream.msg ? stream.msg : "stream incomplete (" + std::to_string(rc) + ")";
  inflateEnd(&stream);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const uint8_t shape = provider.ConsumeIntegral<uint8_t>();
  // Small pieces mostly; once in a while pieces up to twice the 64 KiB
  // window, and an input long enough to cross it.
  const bool large = (shape & 0xF0) == 0xF0;
  const size_t max_piece = large ? 140000 : 300;
  larkspire::fuzz::Pieces pieces(provider.ConsumeIntegral<uint32_t>(), max_piece);
  const uint32_t take_mask = provider.ConsumeIntegral<uint32_t>();
  const uint8_t repeat = provider.ConsumeIntegral<uint8_t>();
  std::string input = provider.ConsumeRemainingBytesAsString();
  // Repetitions let short inputs cross the window and make long matches.
  const std::string unit = input;
  for (uint8_t i = 0; i < repeat % 8 && !unit.empty(); ++i) input += unit;
  if (large) input.append(70000 + repeat, input.empty() ? 'a' : input.back());

  larkspire::GzipEncoder encoder;
  FUZZ_CHECK(!encoder.write(input).is_ok(), "write before begin_block accepted");
  encoder.begin_block();
  std::string compressed;
  size_t piece_number = 0;
  for (size_t at = 0; at < input.size(); ++piece_number) {
    const size_t n = std::min(pieces.next_size(), input.size() - at);
    FUZZ_CHECK(encoder.write(std::string_view(input).substr(at, n)).is_ok());
    at += n;
    if (take_mask >> (piece_number % 32) & 1) {
      const bool first = compressed.empty();
      compressed += encoder.take_output();
      if (first) FUZZ_CHECK(compressed.size() == 10, "first output %zu bytes", compressed.size());
    }
  }
  larkspire::Result<std::string> last = encoder.finish();
  FUZZ_CHECK(last.is_ok(), "%s", last.error().c_str());
  compressed += last.value();
  FUZZ_CHECK(!encoder.write("x").is_ok(), "write after finish accepted");

  FUZZ_CHECK(compressed.size() >= 18 && static_cast<uint8_t>(compressed[0]) == 0x1f &&
             static_cast<uint8_t>(compressed[1]) == 0x8b);
  std::string inflated, why;
  FUZZ_CHECK(inflate_gzip(compressed, &inflated, &why), "zlib: %s (%zu input bytes)", why.c_str(),
             input.size());
  FUZZ_CHECK(inflated == input, "inflated %zu bytes, input %zu", inflated.size(), input.size());
  return 0;
}
