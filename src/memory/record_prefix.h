// The prefix that every record of both stores ("MEM3" memories and "HAB1"
// habits) begins with. Code that handles records without knowing their kind
// (the ID index rebuild, the writer's repair of a torn tail) reads only these
// fields; each format's own header restates them and checks that they agree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkspire::record_prefix {

inline constexpr size_t MAGIC = 0;    // 4 bytes, little-endian u32
inline constexpr size_t VERSION = 4;  // 1 byte
inline constexpr size_t LENGTH = 5;   // 4 bytes: total length, header included
inline constexpr size_t ID = 9;       // 8 bytes
inline constexpr size_t SIZE = 17;    // bytes up to and including the id

}  // namespace larkspire::record_prefix
