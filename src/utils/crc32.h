// CRC-32 of IEEE 802.3 as used by gzip (RFC 1952) and by the record formats:
// reflected polynomial 0xEDB88320, initial value all ones, final complement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace larkspire {

// Continues a running CRC. `state` is the internal register (start with
// CRC32_INIT); the finished checksum is crc32_finish(state).
inline constexpr uint32_t CRC32_INIT = 0xFFFFFFFFu;
uint32_t crc32_update(uint32_t state, const uint8_t* data, size_t n);
inline uint32_t crc32_finish(uint32_t state) {
  return ~state;
}

// crc32_update by table lookups alone, whatever the processor offers: the
// reference its faster paths are tested against.
uint32_t crc32_update_portable(uint32_t state, const uint8_t* data, size_t n);

// The checksum of one buffer.
inline uint32_t crc32(const uint8_t* data, size_t n) {
  return crc32_finish(crc32_update(CRC32_INIT, data, n));
}
inline uint32_t crc32(std::string_view bytes) {
  return crc32(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace larkspire
