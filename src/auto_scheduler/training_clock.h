// The wall clock as cognitive training reads it: whole Unix seconds, 0 when
// the clock reads before 1970. Every operation of the training thread takes
// its clock as an argument, so that tests can run it at a fixed time.
#pragma once

#include <cstdint>
#include <functional>

#include "utils/time_fmt.h"

namespace larkspire {

using UnixClock = std::function<uint64_t()>;

// The system wall clock.
inline UnixClock wall_clock() {
  return [] { return wall_clock_unix_seconds(); };
}

}  // namespace larkspire
