// Starting the long-lived threads of the stores, and ending the process when
// one of them cannot be started.
#pragma once

#include <functional>
#include <optional>
#include <thread>

namespace larkspire {

// Runs `body` on a new thread. `name` (null: unnamed) is given to the thread
// as far as the system allows: Linux keeps the first 15 bytes. Nothing when
// the system cannot create a thread.
std::optional<std::thread> spawn_thread(const char* name, std::function<void()> body);

// Writes `message` and a line break to standard error and ends the process at
// once with exit status 1.
[[noreturn]] void exit_with_message(const char* message);

}  // namespace larkspire
