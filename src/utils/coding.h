// Little-endian encoding of fixed-width integers and floats, independent of
// the host's byte order. Every on-disk number of the record formats goes
// through these helpers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace larkspire {

// Low byte first: 0x1234 stores 0x34 then 0x12.
inline void encode_u16(uint8_t* dst, uint16_t v) {
  dst[0] = static_cast<uint8_t>(v);
  dst[1] = static_cast<uint8_t>(v >> 8);
}

inline void encode_u32(uint8_t* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void encode_u64(uint8_t* dst, uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t decode_u16(const uint8_t* src) {
  // The bytes are promoted to int before the shift, so the OR cannot lose bits before the cast
  // back.
  return static_cast<uint16_t>(src[0] | (src[1] << 8));
}

// Reading from the highest address down shifts src[3] into the top byte: the bytes 78 56 34 12
// give 0x12345678.
inline uint32_t decode_u32(const uint8_t* src) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}

inline uint64_t decode_u64(const uint8_t* src) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}

// bit_cast keeps the exact bit pattern, so every float value round-trips, NaN payloads and signed
// zeros included.
inline void encode_f32(uint8_t* dst, float v) { encode_u32(dst, std::bit_cast<uint32_t>(v)); }
inline float decode_f32(const uint8_t* src) { return std::bit_cast<float>(decode_u32(src)); }
inline void encode_f64(uint8_t* dst, double v) { encode_u64(dst, std::bit_cast<uint64_t>(v)); }
inline double decode_f64(const uint8_t* src) { return std::bit_cast<double>(decode_u64(src)); }

// Appending forms for building a record in a growable buffer.
inline void put_u16(std::string* dst, uint16_t v) {
  // Encoding into a stack buffer first lets one append grow dst; dst must not be null.
  uint8_t b[2];
  encode_u16(b, v);
  dst->append(reinterpret_cast<const char*>(b), 2);
}
inline void put_u32(std::string* dst, uint32_t v) {
  uint8_t b[4];
  encode_u32(b, v);
  dst->append(reinterpret_cast<const char*>(b), 4);
}
inline void put_u64(std::string* dst, uint64_t v) {
  uint8_t b[8];
  encode_u64(b, v);
  dst->append(reinterpret_cast<const char*>(b), 8);
}
inline void put_f32(std::string* dst, float v) { put_u32(dst, std::bit_cast<uint32_t>(v)); }
inline void put_f64(std::string* dst, double v) { put_u64(dst, std::bit_cast<uint64_t>(v)); }

}  // namespace larkspire
