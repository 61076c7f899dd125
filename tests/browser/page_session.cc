/*
 * Drives one browser page through a child `node` process running page_session.mjs, one JSON
 * command per line over a pair of pipes. The constructor forks and execs the driver, with its
 * stdin and stdout on the pipes and its stderr in a file beside the profile. Each public step
 * builds a JSON object text and hands it to `call`, which writes the line and reads output until a
 * line starting "reply " arrives, then turns its `ok`, `error` and `value` fields into an
 * assertion result. Output read but not yet split into lines waits in `pending_`. A failed write,
 * a lost reply or the end of the driver's output sets `broken_`, and every later call then fails
 * at once.
 */
#include "browser/page_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "browser/browser_harness.h"
#include "json_parser/json_parser.h"
#include "json_parser/json_writer.h"
#include "support/temp_dir.h"

namespace larkspire::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starting a browser and loading a page take seconds on a loaded machine;
// the driver's own page-load limit is two minutes.
constexpr auto LOAD_REPLY_LIMIT = 150s;
// Limit for each step that neither loads a page nor waits on the page: eval, type, press, click,
// viewport, color_scheme, screenshot and events.
constexpr auto STEP_REPLY_LIMIT = 60s;
// What a wait may take beyond its own time-out before the reply counts as lost.
constexpr auto WAIT_SLACK = 30s;
// Applied to each of up to three waits in the destructor, so closing can take up to 60 s.
constexpr auto CLOSE_LIMIT = 20s;

// Polls `waitpid` with WNOHANG every 50 ms. It returns true once the child has been reaped, or on
// ECHILD when there is no such child left to wait for. It returns false if the child is still
// running at the deadline. A return of 0 (still running) or any other error keeps polling.
bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string number_text(long value) {
  return std::to_string(value);
}

}  // namespace

// Quotes are added here and escaping is left to `json_escape`, so an argument such as a selector
// holding `"` cannot end the JSON string early.
std::string json_quoted(std::string_view text) {
  return "\"" + json_escape(text) + "\"";
}

PageSession::PageSession(const fs::path& profile_dir) {
  // A driver that died must fail the step that writes to it, not end the
  // test process.
  ::signal(SIGPIPE, SIG_IGN);
  // The error file is a sibling path, "<profile>.driver-errors", so it is never inside the profile
  // the browser writes to.
  fs::create_directories(profile_dir);
  error_path_ = profile_dir.string() + ".driver-errors";
  const std::string node = "/usr/bin/node";
  const std::string script =
      (fs::path(LARKSPIRE_SOURCE_DIR) / "tests/browser/page_session.mjs").string();
  // Every argument string is built before `fork`, so the child needs no allocation before `execl`.
  const std::string modules = browser_modules_dir().string();
  const std::string profile = profile_dir.string();
  const std::string errors = error_path_.string();
  // The parent writes `input[1]` and the child reads `input[0]` as stdin. The child writes
  // `output[1]` as stdout and the parent reads `output[0]`.
  int input[2], output[2];
  // O_CLOEXEC keeps these ends out of the exec'd driver. The copies made by `dup2` do not carry
  // the flag, so only stdin and stdout reach it.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
    broken_ = true;
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    sigset_t none;
    // The signal mask is inherited across fork and kept across exec, so it is cleared here so that
    // the driver and browser can receive SIGTERM.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    // If the file cannot be opened, the driver keeps the test's own stderr.
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    execl(node.c_str(), node.c_str(), script.c_str(), modules.c_str(), profile.c_str(),
          static_cast<char*>(nullptr));
    // This is reached only if `execl` failed. `_exit` skips the copied parent's exit handlers and
    // stdio flushing.
    _exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  to_driver_ = input[1];
  from_driver_ = output[0];
  // On a failed fork the pipe ends are still stored, so the destructor closes them. With `pid_`
  // below zero, no wait or signal is attempted.
  if (pid_ < 0) broken_ = true;
}

PageSession::~PageSession() {
  if (to_driver_ >= 0) ::close(to_driver_);  // the driver closes the browser and ends
  // The read end stays open until the driver is gone, so writes it makes while shutting down do
  // not meet a pipe without a reader.
  if (pid_ > 0 && !wait_exit(pid_, CLOSE_LIMIT)) {
    // puppeteer ends its browser on SIGTERM before the driver ends.
    ::kill(pid_, SIGTERM);
    if (!wait_exit(pid_, CLOSE_LIMIT)) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, CLOSE_LIMIT);
    }
  }
  if (from_driver_ >= 0) ::close(from_driver_);
}

// The whole file is read on each failure, so messages show everything the driver has printed to
// stderr so far.
std::string PageSession::error_output() const {
  return read_file(error_path_);
}

::testing::AssertionResult PageSession::call(const std::string& command,
                                             std::chrono::milliseconds timeout, JsonValue* value) {
  if (broken_) return ::testing::AssertionFailure() << "the browser driver stopped answering";
  const std::string line = command + "\n";
  // A pipe write may be partial, so the loop resends the rest. Because SIGPIPE is ignored, a dead
  // driver shows here as a failed `write` rather than a signal.
  for (size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::write(to_driver_, line.data() + sent, line.size() - sent);
    if (n <= 0) {
      broken_ = true;
      return ::testing::AssertionFailure() << "cannot send to the browser driver; its errors:\n"
                                           << error_output();
    }
    sent += static_cast<size_t>(n);
  }
  // The deadline starts only after the command is fully sent and covers all reads until the reply.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t end;
    // Complete lines already buffered are used first. Anything after the reply stays in `pending_`
    // for the next call.
    while ((end = pending_.find('\n')) != std::string::npos) {
      const std::string reply = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // Only the driver's own lines count.
      if (reply.rfind("reply ", 0) != 0) continue;
      JsonParseResult parsed = json_parser::parse(std::string_view(reply).substr(6));
      if (!parsed.is_ok() || !parsed.value().is_object()) {
        return ::testing::AssertionFailure() << "unreadable reply: " << reply;
      }
      const JsonValue* ok = parsed.value().get("ok");
      // `ok` must be exactly true. When it is missing or false, the message uses the `error`
      // string if there is one, or else the raw reply.
      if (ok == nullptr || ok->as_bool() != true) {
        const JsonValue* error = parsed.value().get("error");
        return ::testing::AssertionFailure()
               << command << " failed in the browser: "
               << (error && error->as_string() ? *error->as_string() : reply);
      }
      if (value != nullptr) {
        // The value is moved out of the parsed tree. A reply without `value` gives JSON null.
        JsonValue* result = parsed.value().get("value");
        *value = result ? std::move(*result) : JsonValue::null();
      }
      return ::testing::AssertionSuccess();
    }
    // A timeout or poll error marks the session broken, because a late reply would otherwise be
    // read as the answer to the next command.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{from_driver_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      broken_ = true;
      return ::testing::AssertionFailure() << "no reply to " << command << " within "
                                           << timeout.count() << " ms; driver errors:\n"
                                           << error_output();
    }
    // A read may end in the middle of a line. The partial line waits in `pending_` until its
    // newline arrives.
    char piece[65536];
    const ssize_t n = ::read(from_driver_, piece, sizeof piece);
    // A return of 0 means the driver closed its stdout, which normally means it ended.
    if (n <= 0) {
      broken_ = true;
      return ::testing::AssertionFailure()
             << "the browser driver ended during " << command << "; its errors:\n"
             << error_output();
    }
    pending_.append(piece, static_cast<size_t>(n));
  }
}

namespace {

::testing::AssertionResult read_loaded(const JsonValue& value, PageLoaded* loaded) {
  // `status` must be an integer, while `load_ms` may be any number and is truncated, so 812.6
  // becomes 812.
  const JsonValue* status = value.get("status");
  const JsonValue* load_ms = value.get("load_ms");
  if (status == nullptr || load_ms == nullptr || !status->as_integer() || !load_ms->as_number()) {
    return ::testing::AssertionFailure() << "a page load without status or time";
  }
  loaded->status = static_cast<int>(*status->as_integer());
  loaded->load_ms = static_cast<long>(*load_ms->as_number());
  return ::testing::AssertionSuccess();
}

// A missing list gives an empty vector. Non-string elements become a placeholder, so the list
// keeps its length and order.
std::vector<std::string> strings_of(const JsonValue* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const JsonValue& element : list->elements()) {
    out.emplace_back(element.as_string().value_or("<not a string>"));
  }
  return out;
}

}  // namespace

::testing::AssertionResult PageSession::go(std::string_view url, PageLoaded* loaded) {
  JsonValue value;
  auto result =
      call("{\"op\":\"goto\",\"url\":" + json_quoted(url) + "}", LOAD_REPLY_LIMIT, &value);
  // `loaded` is filled only when the call succeeded. Otherwise the call's failure is returned
  // unchanged.
  return result ? read_loaded(value, loaded) : result;
}

::testing::AssertionResult PageSession::reload(PageLoaded* loaded) {
  JsonValue value;
  auto result = call("{\"op\":\"reload\"}", LOAD_REPLY_LIMIT, &value);
  return result ? read_loaded(value, loaded) : result;
}

::testing::AssertionResult PageSession::eval(std::string_view expression, JsonValue* value) {
  return call("{\"op\":\"eval\",\"js\":" + json_quoted(expression) + "}", STEP_REPLY_LIMIT, value);
}

// A failed step or a non-string value is turned into a marker string, so a comparison against
// expected text fails and shows why.
std::string PageSession::text(std::string_view expression) {
  JsonValue value;
  const auto result = eval(expression, &value);
  if (!result) return std::string("<failed: ") + result.message() + ">";
  // For example, a number value 3 yields "<not a string: 3>".
  if (!value.as_string()) return "<not a string: " + to_json_text(value) + ">";
  return std::string(*value.as_string());
}

::testing::AssertionResult PageSession::wait_until(std::string_view expression,
                                                   std::chrono::milliseconds timeout) {
  // The driver enforces `timeout_ms` itself. The pipe read waits `WAIT_SLACK` longer, so the
  // driver's own timeout reply arrives first: the default 30 s becomes a 60 s read limit.
  return call("{\"op\":\"wait\",\"js\":" + json_quoted(expression) +
                  ",\"timeout_ms\":" + number_text(timeout.count()) + "}",
              timeout + WAIT_SLACK, nullptr);
}

::testing::AssertionResult PageSession::wait_for_response(std::string_view path,
                                                          std::chrono::milliseconds timeout) {
  return call("{\"op\":\"wait_response\",\"path\":" + json_quoted(path) +
                  ",\"timeout_ms\":" + number_text(timeout.count()) + "}",
              timeout + WAIT_SLACK, nullptr);
}

::testing::AssertionResult PageSession::type(std::string_view selector, std::string_view text) {
  return call("{\"op\":\"type\",\"selector\":" + json_quoted(selector) +
                  ",\"text\":" + json_quoted(text) + "}",
              STEP_REPLY_LIMIT, nullptr);
}

::testing::AssertionResult PageSession::press(std::string_view key, bool shift) {
  // `shift` is written as a bare JSON literal, not a quoted string.
  return call("{\"op\":\"press\",\"key\":" + json_quoted(key) +
                  ",\"shift\":" + (shift ? "true" : "false") + "}",
              STEP_REPLY_LIMIT, nullptr);
}

::testing::AssertionResult PageSession::click(std::string_view selector) {
  return call("{\"op\":\"click\",\"selector\":" + json_quoted(selector) + "}", STEP_REPLY_LIMIT,
              nullptr);
}

::testing::AssertionResult PageSession::viewport(int width, int height) {
  return call("{\"op\":\"viewport\",\"width\":" + number_text(width) +
                  ",\"height\":" + number_text(height) + "}",
              STEP_REPLY_LIMIT, nullptr);
}

::testing::AssertionResult PageSession::color_scheme(std::string_view value) {
  return call("{\"op\":\"color_scheme\",\"value\":" + json_quoted(value) + "}", STEP_REPLY_LIMIT,
              nullptr);
}

::testing::AssertionResult PageSession::screenshot(const fs::path& path) {
  return call("{\"op\":\"screenshot\",\"path\":" + json_quoted(path.string()) + "}",
              STEP_REPLY_LIMIT, nullptr);
}

::testing::AssertionResult PageSession::events(PageEvents* events) {
  JsonValue value;
  // Each list is replaced, not appended to, with what the driver returns for this call.
  auto result = call("{\"op\":\"events\"}", STEP_REPLY_LIMIT, &value);
  if (!result) return result;
  events->responses = strings_of(value.get("responses"));
  events->problems = strings_of(value.get("problems"));
  return ::testing::AssertionSuccess();
}

}  // namespace larkspire::testing
