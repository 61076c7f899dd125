// Long-lived threads, and ending the process when one cannot be started.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "utils/result.h"

namespace larkspire {

// Starts `body` on a new thread, named `name` when it is not empty (the
// system keeps at most 15 bytes of it); the name is in place when this
// returns. Fails with "Failed to spawn thread: " and the system error's
// description when the thread cannot be created.
Result<std::thread> spawn_thread(const std::string& name, std::function<void()> body);

// The same, detached.
Status spawn_detached(const std::string& name, std::function<void()> body);

// The id of this process.
uint32_t current_process_id();

// Writes `message` and a line break to standard error and ends the process
// at once with exit status 1, without running static destructors, which
// threads still running may be using.
[[noreturn]] void exit_with_message(std::string_view message);

}  // namespace larkspire
