// Long-lived detached threads.
#pragma once

#include <functional>
#include <string>

#include "utils/result.h"

namespace larkspire {

// Starts `body` on a new detached thread, named `name` when it is not empty
// (the system keeps at most 15 bytes of it). Fails with the system error's
// description when the thread cannot be created.
Status spawn_detached(const std::string& name, std::function<void()> body);

}  // namespace larkspire
