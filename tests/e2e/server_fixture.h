// A test's own server: a temporary working directory with cfg/main.toml,
// the generated model and a small site, and the real binary started in it
// on a free port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace larkspire::testing {

// The full error response the server writes (head and body).
std::string expected_error_page(int status, std::string_view reason, std::string_view message);
// The body part alone.
std::string expected_error_body(int status, std::string_view message);

class ServerFixture : public ::testing::Test {
 protected:
  // Short time-outs keep the suite fast; tests override single keys by
  // appending sections (a later line with the same key wins).
  static constexpr std::string_view BASE_CONFIG =
      "[safety]\n"
      "timeout_incoming_secs = 1\n"
      "timeout_outgoing_secs = 5\n"
      "max_header_size_kb = 1\n"
      "rate_limit_per_ip = 100000\n"
      "max_active_connections = 64\n"
      "[performance]\n"
      "idle_timeout_secs = 2\n"
      "worker_threads = 4\n"
      "io_buffer_size_kb = 8\n";

  // Writes the configuration (BASE_CONFIG, then `overrides`, with the port
  // and base_path "." in [core]) and starts the server; succeeds once it
  // reports a successful start.
  ::testing::AssertionResult start(std::string_view overrides = "");
  // Starts with the configuration as given and waits for it to end.
  std::optional<int> start_expecting_exit(std::string_view config);

  std::string config_text(std::string_view overrides) const;

  // Lines of every file in logs/ (the logger writes about once a second).
  std::vector<std::string> log_lines() const;
  // Polls the log until a line contains every one of `parts`; that line.
  std::optional<std::string> wait_for_log_line(const std::vector<std::string>& parts,
                                               std::chrono::milliseconds timeout = 10s) const;

  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  bool install_model_ = true;
};

}  // namespace larkspire::testing
