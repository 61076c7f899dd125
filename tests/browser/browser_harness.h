// A real browser for tests of the pages the server serves: Debian's
// chromium (tools/setup-deps.sh installs it), driven headless by npm's
// puppeteer-core, which the harness installs into the build tree on first
// use (it downloads no browser). Each load starts a fresh browser with its
// own profile directory, so nothing is cached between loads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace larkspire::testing {

// What one page load reported.
struct PageLoad {
  int status = 0;      // HTTP status of the page itself
  long load_ms = -1;   // start of navigation to the load event, per the page
  std::string value;   // JSON text of the expression's result ("" if none)
  std::string output;  // everything the driver printed, for failure messages
};

// Checks for /usr/bin/chromium and installs puppeteer-core when it is
// missing; the failure says what is missing.
::testing::AssertionResult prepare_browser();

// The node_modules directory prepare_browser() installs puppeteer-core into.
std::filesystem::path browser_modules_dir();

// Loads `url`, waits for its load event (at most two minutes) and
// evaluates `expression` in the page when it is not empty. Fails when the
// driver could not load the page.
::testing::AssertionResult load_page(std::string_view url, const std::filesystem::path& profile_dir,
                                     std::string_view expression, PageLoad* load);

}  // namespace larkspire::testing
