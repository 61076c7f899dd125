/*
 * Builds the exact error responses the server writes and runs one server process per test. start
 * writes cfg/main.toml into the fixture's temporary directory with a fresh free port, launches the
 * binary, and tries again if a port race loses the bind. start_expecting_exit runs a configuration
 * meant to fail and returns its exit code. log_lines and wait_for_log_line read every file under
 * logs/ and poll them until a wanted line appears.
 */
#include "e2e/server_fixture.h"

#include <filesystem>
#include <sstream>
#include <thread>

namespace larkspire::testing {

namespace fs = std::filesystem;

// Mirrors the server's HTML error body; e.g. status 404 with "File Missing" gives the title "404"
// and the heading "404 File Missing".
std::string expected_error_body(int status, std::string_view message) {
  const std::string code = std::to_string(status);
  return "<html>\n<head><title>" + code +
         "</title></head>\n<body bgcolor=\"white\">\n<center><h1>" + code + " " +
         std::string(message) + "</h1></center>\n<hr><center>orvane</center>\n</body>\n</html>";
}

// Content-Length is the byte count of the body built above, so any change to the body text changes
// the head as well.
std::string expected_error_page(int status, std::string_view reason, std::string_view message) {
  const std::string body = expected_error_body(status, message);
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string ServerFixture::config_text(std::string_view overrides) const {
  // Uses port_ as it is at the call, so the port must be chosen first; start does this on each
  // attempt.
  std::string text = "[core]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port_) + "\n";
  text.append(BASE_CONFIG).append("\n").append(overrides).append("\n");
  return text;
}

::testing::AssertionResult ServerFixture::start(std::string_view overrides) {
  // Installed once, before the retries, since every attempt runs in the same directory.
  if (install_model_) install_test_model(dir_.path());
  // A port found free can be taken by another test before the server binds
  // it; such a start fails and is tried again on another port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    dir_.write_file("cfg/main.toml", config_text(overrides));
    server_ = std::make_unique<ServerProcess>(dir_.path());
    if (server_->wait_for_output("Status: Started successfully.\n\n")) {
      return ::testing::AssertionSuccess();
    }
    // Only a server that failed and then exited within 5 s is retried on a new port; one still
    // running ends the retries.
    if (!server_->wait_exit(5s)) break;
  }
  // Reached after three failed attempts or a server that would not exit; the last process's output
  // explains why.
  return ::testing::AssertionFailure() << "server did not start; output:\n"
                                       << server_->standard_output() << "\nerrors:\n"
                                       << server_->standard_error();
}

// Unlike start, no port is chosen here: the caller sets port_ and builds the configuration itself.
std::optional<int> ServerFixture::start_expecting_exit(std::string_view config) {
  if (install_model_) install_test_model(dir_.path());
  dir_.write_file("cfg/main.toml", std::string(config));
  server_ = std::make_unique<ServerProcess>(dir_.path());
  return server_->wait_exit();
}

std::vector<std::string> ServerFixture::log_lines() const {
  std::vector<std::string> lines;
  std::error_code error;
  // The error_code overload makes a missing logs directory give no lines instead of throwing.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "logs", error)) {
    std::istringstream in(read_file(entry.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

std::optional<std::string> ServerFixture::wait_for_log_line(
    const std::vector<std::string>& parts, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& line : log_lines()) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return line;
    }
    // The check comes after a full scan, so a line already written at the deadline is still found.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace larkspire::testing
