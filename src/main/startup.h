// Process start-up, the serving phase and the orderly stop.
//
// Start-up builds every process-wide service in a fixed order, counting
// failures instead of stopping at the first one; then it prints the banner
// and one verdict line. A failed start ends the process with exit code 1;
// otherwise the main thread runs the accept loop until SIGINT or SIGTERM
// asks for a stop, runs the stop sequence and ends with exit code 0.
#pragma once

#include <string>
#include <string_view>

namespace larkspire {

inline constexpr std::string_view PRODUCT_NAME = "larkspire";
inline constexpr std::string_view PRODUCT_VERSION = "3.0.101";
inline constexpr std::string_view PRODUCT_TAGLINE = "Episodic, emotional memory for chat models";

// "\n=== larkspire v3.0.101 ===\n" followed by the tagline and "\n".
std::string banner_text();

inline constexpr std::string_view STATUS_FAILED = "Status: Startup FAILED.\n";
inline constexpr std::string_view STATUS_STARTED = "Status: Started successfully.\n\n";

// The whole life of the process after main(); never returns.
[[noreturn]] void run_process();

}  // namespace larkspire
