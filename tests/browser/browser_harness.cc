/*
 * Prepares and drives a headless browser for page tests by running shell commands through popen.
 * prepare_browser() checks for chromium and, unless the build tree's browser_client prefix already
 * holds the expected puppeteer-core, installs it there with npm. load_page() then runs the node
 * driver script against those modules and reads the driver's name-value output lines into a
 * PageLoad. Every external command runs under timeout, so an overrun ends with exit code 124 and
 * the failure message carries its captured output.
 */
#include "browser/browser_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/temp_dir.h"

namespace larkspire::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CHROMIUM = "/usr/bin/chromium";
constexpr std::string_view PUPPETEER_PACKAGE = "puppeteer-core@25.16.0";
// prepare_browser looks for this exact text in the installed package.json, so any other installed
// version causes a reinstall.
constexpr std::string_view PUPPETEER_VERSION = "\"version\": \"25.16.0\"";
// Both well inside a test's time limit (300 s), so that a failure arrives
// with its message instead of the test being killed without one.
constexpr int NPM_INSTALL_LIMIT_SECS = 150;
constexpr int PAGE_LOAD_LIMIT_SECS = 150;

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and error
};

// Standard error is merged into the pipe so failure messages carry both streams. exit_code stays
// -1 when popen fails or the child did not exit normally.
CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char piece[4096];
  while (size_t n = std::fread(piece, 1, sizeof piece, pipe)) result.output.append(piece, n);
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single-quoted for the shell.
std::string shell_quoted(std::string_view text) {
  // Each single quote becomes '\'' (close, escaped quote, reopen), so it's gives 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

fs::path client_prefix() {
  return fs::path(LARKSPIRE_BUILD_DIR) / "browser_client";
}

}  // namespace

fs::path browser_modules_dir() {
  return client_prefix() / "node_modules";
}

::testing::AssertionResult prepare_browser() {
  if (access(std::string(CHROMIUM).c_str(), X_OK) != 0) {
    return ::testing::AssertionFailure()
           << CHROMIUM << " is missing: install Debian's chromium (tools/setup-deps.sh)";
  }
  const fs::path installed = client_prefix() / "node_modules/puppeteer-core/package.json";
  // An install already in place skips the npm check and install entirely.
  if (read_file(installed).find(PUPPETEER_VERSION) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  if (run_command("command -v npm").exit_code != 0) {
    return ::testing::AssertionFailure()
           << "npm is missing: these tests need Node.js 20 and npm to install "
           << PUPPETEER_PACKAGE;
  }
  const CommandResult install = run_command(
      "timeout " + std::to_string(NPM_INSTALL_LIMIT_SECS) + " npm install --prefix " +
      shell_quoted(client_prefix().string()) + " --no-save --no-audit --no-fund --loglevel=error " +
      std::string(PUPPETEER_PACKAGE));
  // A zero exit alone is not enough: the version text must also appear in package.json afterwards.
  if (install.exit_code != 0 || read_file(installed).find(PUPPETEER_VERSION) == std::string::npos) {
    return ::testing::AssertionFailure()
           << "npm install " << PUPPETEER_PACKAGE << " failed (124: timed out after "
           << NPM_INSTALL_LIMIT_SECS << " s):\n"
           << install.output;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult load_page(std::string_view url, const fs::path& profile_dir,
                                     std::string_view expression, PageLoad* load) {
  const fs::path script = fs::path(LARKSPIRE_SOURCE_DIR) / "tests/browser/page_load.mjs";
  std::string command = "timeout " + std::to_string(PAGE_LOAD_LIMIT_SECS) + " node " +
                        shell_quoted(script.string()) + " " +
                        shell_quoted((client_prefix() / "node_modules").string()) + " " +
                        shell_quoted(url) + " " + shell_quoted(profile_dir.string());
  if (!expression.empty()) command += " " + shell_quoted(expression);
  const CommandResult run = run_command(command);
  *load = PageLoad{};
  load->output = run.output;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string name = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    // Chromium may write lines of its own to the same stream; only the
    // driver's three names count.
    if (name == "status") load->status = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    if (name == "load_ms") load->load_ms = std::strtol(value.c_str(), nullptr, 10);
    if (name == "value") load->value = value;
  }
  // A load_ms still at -1 means no load_ms line came, which fails even when node exited 0.
  if (run.exit_code != 0 || load->load_ms < 0) {
    return ::testing::AssertionFailure()
           << "the browser did not load " << url << " (exit code " << run.exit_code << "):\n"
           << run.output;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace larkspire::testing
