// One browser page that a test drives step by step while it scripts the
// fake upstream and watches the server: Debian's chromium, headless, run
// by page_session.mjs through puppeteer-core (prepare_browser() installs
// it). Every step waits for its answer; a step that fails says why, with
// what the driver printed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json_parser/json_value.h"

namespace larkspire::testing {

struct PageLoaded {
  int status = 0;     // HTTP status of the page itself
  long load_ms = -1;  // start of navigation to the load event, per the page
};

// What the browser saw since the previous call to events().
struct PageEvents {
  // "<status> <method> <path> <content-encoding or ->", in arrival order.
  std::vector<std::string> responses;
  // Console errors, uncaught page errors and failed requests.
  std::vector<std::string> problems;
};

class PageSession {
 public:
  // Starts the driver and a browser with a fresh profile in `profile_dir`.
  explicit PageSession(const std::filesystem::path& profile_dir);
  // Closes the browser: by ending the driver's input, or if it does not
  // end in time, by signals to the driver's process.
  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  ::testing::AssertionResult go(std::string_view url, PageLoaded* loaded);
  ::testing::AssertionResult reload(PageLoaded* loaded);

  // Evaluates a JavaScript expression in the page; its value as JSON.
  ::testing::AssertionResult eval(std::string_view expression, JsonValue* value = nullptr);
  // The string value of an expression, or a text starting "<not a string"
  // or "<failed" that no check expects.
  std::string text(std::string_view expression);
  // Waits until the expression is truthy in the page.
  ::testing::AssertionResult wait_until(
      std::string_view expression, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until a response for `path` arrived.
  ::testing::AssertionResult wait_for_response(
      std::string_view path, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Keyboard and mouse, as a person uses them.
  ::testing::AssertionResult type(std::string_view selector, std::string_view text);
  ::testing::AssertionResult press(std::string_view key, bool shift = false);
  ::testing::AssertionResult click(std::string_view selector);

  ::testing::AssertionResult viewport(int width, int height);
  // "light" or "dark", as the system would report it.
  ::testing::AssertionResult color_scheme(std::string_view value);
  ::testing::AssertionResult screenshot(const std::filesystem::path& path);

  ::testing::AssertionResult events(PageEvents* events);

 private:
  // Sends one command (a JSON object text) and reads its reply.
  ::testing::AssertionResult call(const std::string& command, std::chrono::milliseconds timeout,
                                  JsonValue* value);
  std::string error_output() const;

  std::filesystem::path error_path_;
  pid_t pid_ = -1;
  int to_driver_ = -1;
  int from_driver_ = -1;
  std::string pending_;  // driver output not yet split into lines
  bool broken_ = false;  // a reply went missing: later calls fail at once
};

// `text` as a JSON string, quotes included.
std::string json_quoted(std::string_view text);

}  // namespace larkspire::testing
