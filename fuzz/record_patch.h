// Lets the record fuzzers get past the checks that random bytes almost never
// pass: the first input byte may ask for the length field to be set to the
// record's actual extent and for the CRC to be made right, so that the
// fuzzer explores what lies behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/coding.h"
#include "utils/crc32.h"

namespace larkspire::fuzz {

struct RecordInput {
  std::string bytes;
  size_t pos = 0;  // where the parser is asked to look
};

// `control`: bit 0 sets the length field, bit 1 fixes the CRC, bits 2-3 put
// up to three bytes of padding before the record.
inline RecordInput patch_record(uint8_t control, std::string body, size_t length_offset,
                                size_t crc_offset, size_t header_size) {
  RecordInput input;
  input.pos = (control >> 2) & 3;
  input.bytes.assign(input.pos, 'x');
  input.bytes += body;
  if (body.size() < header_size) return input;
  uint8_t* record = reinterpret_cast<uint8_t*>(input.bytes.data()) + input.pos;
  if (control & 1) encode_u32(record + length_offset, static_cast<uint32_t>(body.size()));
  if (control & 2) {
    const uint32_t length = decode_u32(record + length_offset);
    if (length >= header_size && length <= body.size()) {
      encode_u32(record + crc_offset, 0);
      encode_u32(record + crc_offset, crc32(record, length));
    }
  }
  return input;
}

}  // namespace larkspire::fuzz
