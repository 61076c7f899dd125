// The chat page of html/ and static/, served by build/larkspire from the
// source tree, used in a real browser against the scripted upstream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "browser/browser_harness.h"
#include "browser/page_session.h"
#include "e2e/server_fixture.h"
#include "support/fake_upstream.h"

namespace larkspire::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path SOURCE_DIR = LARKSPIRE_SOURCE_DIR;

// What the page shows, read in the page.
constexpr std::string_view LAST_ANSWER =
    "(() => { const all = document.querySelectorAll('#log .message.assistant .body');"
    " return all.length ? all[all.length - 1].textContent : ''; })()";
constexpr std::string_view MESSAGES =
    "Array.from(document.querySelectorAll('#log .message .body'), b => b.textContent)"
    ".join(' | ')";
constexpr std::string_view NOTICES =
    "Array.from(document.querySelectorAll('#log .notice'), n => n.textContent).join(' | ')";
constexpr std::string_view INPUT_VALUE = "document.querySelector('#input').value";
constexpr std::string_view STOP_SHOWN = "!document.querySelector('#stop').hidden";
constexpr std::string_view IDLE =
    "document.querySelector('#stop').hidden && !document.querySelector('#send').hidden";

// The texts the page shows for each failure.
constexpr std::string_view NO_MODEL_TEXT =
    "No answer: the server could not reach the language model. Try again later.";
constexpr std::string_view NO_SERVER_TEXT =
    "Cannot connect to the larkspire server. Check that it is running, then send again.";

std::string js_string(std::string_view text) {
  return json_quoted(text);  // a JSON string is a JavaScript string literal
}

std::string answer_is(std::string_view text) {
  return std::string(LAST_ANSWER) + " === " + js_string(text);
}

// The shipped configuration without its address, site and upstream
// settings, which each test sets for itself.
std::string shipped_settings() {
  std::istringstream in(read_file(SOURCE_DIR / "cfg/main.toml"));
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    const std::string key = line.substr(0, line.find_first_of(" =\t"));
    if (key == "host" || key == "port" || key == "base_path" || key == "llm_host" ||
        key == "llm_port") {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

// TCP connections to `port` on this machine that are open right now.
int open_connections_to(uint16_t port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_file(table));
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "01") continue;  // 01: established
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

std::vector<std::string> page_errors(const PageEvents& events) {
  std::vector<std::string> errors;
  for (const std::string& problem : events.problems) {
    if (problem.rfind("page error", 0) == 0) errors.push_back(problem);
  }
  return errors;
}

// Something the fake upstream waits for until the test lets it come (or
// the test ends).
struct Moment {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void come() { promise.set_value(); }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

class ChatPageTest : public ServerFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(prepare_browser()); }

  // The site is the source tree itself: what is committed is what is tested.
  std::string site_settings(uint16_t chat_port) const {
    return "[core]\nbase_path = " + json_quoted(SOURCE_DIR.string()) +
           // The shipped keep-alive wait. A connection the server ends
           // while the browser sends a request on it answers that request
           // with the time-out's error page; with the test's short wait a
           // reload often met one.
           "\n[performance]\nworker_threads = 2\nidle_timeout_secs = 60\n"
           "[ai]\nllm_host = \"127.0.0.1\"\nllm_port = " +
           std::to_string(chat_port) +
           "\nllm_response_timeout_secs = 5\n"
           "[ai-emotional]\nllm_host = \"127.0.0.1\"\nllm_port = " +
           std::to_string(FakeUpstream::refused_port()) + "\n";
  }

  ::testing::AssertionResult start_site(uint16_t chat_port, std::string_view extra = "") {
    return start(site_settings(chat_port) + std::string(extra));
  }

  // A new server with other settings on the same port, for a page that is
  // already open.
  ::testing::AssertionResult restart_site(uint16_t chat_port, std::string_view extra) {
    server_.reset();
    // The new process starts its console file afresh; until it does, the
    // old one must not be read as the new start.
    fs::remove(dir_.path() / "console.out");
    dir_.write_file("cfg/main.toml", config_text(site_settings(chat_port) + std::string(extra)));
    server_ = std::make_unique<ServerProcess>(dir_.path());
    if (server_->wait_for_output("Status: Started successfully.\n\n")) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "server did not start again on port " << port_ << ":\n"
                                         << server_->standard_output() << "\n"
                                         << server_->standard_error();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  ::testing::AssertionResult open_page() {
    page_ = std::make_unique<PageSession>(dir_.path() / "profile");
    PageLoaded loaded;
    auto result = page_->go(url(), &loaded);
    if (!result) return result;
    if (loaded.status != 200) return ::testing::AssertionFailure() << "status " << loaded.status;
    return page_->wait_until(
        "document.readyState === 'complete' && document.activeElement.id === 'input'");
  }

  // Reloads the page; everything it asks for must be answered 200.
  ::testing::AssertionResult reload_page() {
    PageEvents events;
    PageLoaded loaded;
    auto result = page_->events(&events);  // what came before
    if (result) result = page_->reload(&loaded);
    if (result) result = page_->wait_until("document.activeElement.id === 'input'");
    if (result) result = page_->events(&events);
    if (!result) return result;
    for (const std::string& response : events.responses) {
      if (response.rfind("200 ", 0) != 0) {
        return ::testing::AssertionFailure() << "after the reload: " << joined(events.responses);
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Types into the message box and presses Enter.
  ::testing::AssertionResult say(std::string_view text) {
    auto typed = page_->type("#input", text);
    return typed ? page_->press("Enter") : typed;
  }

  std::vector<std::string> dialog_files() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "data/dialogs", error)) {
      // Written whole under a temporary name, then renamed.
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".json")) names.push_back(name);
    }
    return names;
  }

  FakeUpstream chat_;
  std::unique_ptr<PageSession> page_;
};

// Checks one load of the page: every resource answered 200 (the text files
// gzip-compressed), nothing failed, the page styled and scripted, and no
// request waited long for the server. Appends the load time to `times`.
void expect_complete_load(PageSession& page, const PageLoaded& loaded, std::string* times) {
  EXPECT_EQ(loaded.status, 200);
  *times += std::to_string(loaded.load_ms) + " ms ";
  ASSERT_TRUE(page.wait_for_response("/favicon.ico"));
  PageEvents events;
  ASSERT_TRUE(page.events(&events));
  for (const char* expected : {"200 GET / gzip", "200 GET /static/chat.css gzip",
                               "200 GET /static/chat.js gzip", "200 GET /favicon.ico -"}) {
    EXPECT_NE(std::find(events.responses.begin(), events.responses.end(), expected),
              events.responses.end())
        << expected << " among\n"
        << joined(events.responses);
  }
  for (const std::string& response : events.responses) {
    EXPECT_EQ(response.rfind("200 ", 0), 0u) << response;
  }
  EXPECT_EQ(joined(events.problems), "");
  // The script puts the caret into the message box.
  ASSERT_TRUE(page.wait_until("document.activeElement.id === 'input'"));
  EXPECT_EQ(page.text("getComputedStyle(document.body).backgroundColor"), "rgb(246, 245, 251)");
  // A worker held elsewhere shows as a request sent but not answered.
  const std::string longest_wait = page.text(
      "String(Math.round(Math.max(...[...performance.getEntriesByType('navigation'),"
      " ...performance.getEntriesByType('resource')].map(e => e.responseStart - "
      "e.requestStart))))");
  EXPECT_LT(std::stol(longest_wait), 2000) << "a request waited " << longest_wait << " ms";
}

TEST_F(ChatPageTest, PageLoadsCompletelyWithinTwoSecondsAndAgainOnReload) {
  // The shipped worker, time-out and rate settings: a browser opens several
  // connections and leaves them idle; a worker held by each made a page
  // wait for the idle time-out.
  ASSERT_TRUE(
      start(shipped_settings() + "[core]\nbase_path = " + json_quoted(SOURCE_DIR.string()) + "\n"));
  // On a machine busy with other work the browser alone can take seconds
  // for a load, in a fresh renderer most of all. A fault of the server
  // slows every load; a busy machine only some. So a load gets up to three
  // tries, each checked in full, and one of them must be within 2 s.
  constexpr int TRIES = 3;
  constexpr long LIMIT_MS = 2000;
  std::unique_ptr<PageSession> page;
  PageLoaded loaded;
  std::string times;
  for (int i = 0; i < TRIES && (i == 0 || loaded.load_ms >= LIMIT_MS); ++i) {
    // A browser already running, as a person's is, opening the page.
    page = std::make_unique<PageSession>(dir_.path() / ("profile" + std::to_string(i)));
    ASSERT_TRUE(page->go("data:text/html,", &loaded));
    ASSERT_TRUE(page->go(url(), &loaded));
    expect_complete_load(*page, loaded, &times);
  }
  EXPECT_LT(loaded.load_ms, LIMIT_MS) << "first loads: " << times;
  RecordProperty("first_loads", times);

  times.clear();
  for (int i = 0; i < TRIES && (i == 0 || loaded.load_ms >= LIMIT_MS); ++i) {
    ASSERT_GE(open_connections_to(port_), 1) << "the browser kept no connection open";
    ASSERT_TRUE(page->reload(&loaded));
    expect_complete_load(*page, loaded, &times);
  }
  EXPECT_LT(loaded.load_ms, LIMIT_MS) << "reloads: " << times;
  RecordProperty("reloads", times);
}

TEST_F(ChatPageTest, AnswerStreamsIntoThePagePieceByPieceForTheChosenAgent) {
  ASSERT_TRUE(start_site(chat_.port()));
  ASSERT_TRUE(open_page());
  ASSERT_TRUE(page_->click("#agent"));
  ASSERT_TRUE(page_->press("End"));
  ASSERT_TRUE(page_->press("Backspace"));
  ASSERT_TRUE(page_->type("#agent", "42"));
  ASSERT_TRUE(page_->press("Tab"));

  Moment second, third;
  SseOptions held;
  held.events_after = {{}, second.future, third.future};
  chat_.push(UpstreamReply::sse({"Hel", "lo, ", "world."}, held));
  ASSERT_TRUE(say("Hello there"));
  // Each piece shows while the upstream holds the rest back.
  ASSERT_TRUE(page_->wait_until(answer_is("Hel")));
  EXPECT_EQ(page_->text(std::string(STOP_SHOWN) + " ? 'stop shown' : 'stop hidden'"), "stop shown");
  EXPECT_EQ(page_->text("document.querySelector('#log .message.assistant').className"),
            "message assistant streaming");
  second.come();
  ASSERT_TRUE(page_->wait_until(answer_is("Hello, ")));
  EXPECT_EQ(page_->text(std::string(STOP_SHOWN) + " ? 'stop shown' : 'stop hidden'"), "stop shown");
  third.come();
  ASSERT_TRUE(page_->wait_until(IDLE));
  EXPECT_EQ(page_->text(LAST_ANSWER), "Hello, world.");
  EXPECT_EQ(page_->text("document.querySelector('#log .message.assistant').className"),
            "message assistant");

  ASSERT_EQ(chat_.requests().size(), 1u);
  EXPECT_NE(chat_.requests()[0].find("\"Hello there\""), std::string::npos);
  EXPECT_NE(chat_.requests()[0].find("\"stream\": true"), std::string::npos);
  // The exchange is recorded for the chosen agent.
  const auto deadline = Clock::now() + 10s;
  while (dialog_files().empty() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(dialog_files().size(), 1u);
  EXPECT_TRUE(dialog_files()[0].ends_with("-agent_42.json")) << dialog_files()[0];

  PageEvents events;
  ASSERT_TRUE(page_->events(&events));
  EXPECT_EQ(joined(events.problems), "");
  // A reload keeps the agent and the conversation.
  ASSERT_TRUE(reload_page());
  EXPECT_EQ(page_->text("document.querySelector('#agent').value"), "42");
  EXPECT_EQ(page_->text(MESSAGES), "Hello there | Hello, world.");
}

TEST_F(ChatPageTest, WholeConversationGoesWithEachRequestStreamedOrNot) {
  ASSERT_TRUE(start_site(chat_.port()));
  ASSERT_TRUE(open_page());
  ASSERT_TRUE(page_->click("#stream"));  // single answers from here on
  chat_.push(UpstreamReply::json(completion_json("First answer\nwith a second line")));
  ASSERT_TRUE(say("First question"));
  ASSERT_TRUE(page_->wait_until(answer_is("First answer\nwith a second line")));
  ASSERT_TRUE(page_->wait_until(IDLE));
  // The line break stays a line break on screen.
  EXPECT_EQ(page_->text("document.querySelector('#log .message.assistant .body').innerText"),
            "First answer\nwith a second line");

  chat_.push(UpstreamReply::json(completion_json("Second answer")));
  ASSERT_TRUE(say("Second question"));
  ASSERT_TRUE(page_->wait_until(answer_is("Second answer")));
  ASSERT_EQ(chat_.requests().size(), 2u);
  EXPECT_EQ(chat_.requests()[0].find("\"stream\": true"), std::string::npos);
  const std::string second = chat_.requests()[1];
  const size_t q1 = second.find("\"First question\"");
  const size_t a1 = second.find("\"First answer\\nwith a second line\"");
  const size_t q2 = second.find("\"Second question\"");
  ASSERT_NE(q1, std::string::npos) << second;
  ASSERT_NE(a1, std::string::npos) << second;
  ASSERT_NE(q2, std::string::npos) << second;
  EXPECT_LT(q1, a1);
  EXPECT_LT(a1, q2);

  // A reload keeps the conversation and the choice of single answers.
  ASSERT_TRUE(reload_page());
  EXPECT_EQ(page_->text(MESSAGES),
            "First question | First answer\nwith a second line | Second question | Second answer");
  EXPECT_EQ(page_->text("String(document.querySelector('#stream').checked)"), "false");
  ASSERT_TRUE(page_->click("#stream"));  // streamed again

  // A new conversation starts empty and sends only what follows.
  ASSERT_TRUE(page_->click("#new"));
  EXPECT_EQ(page_->text(MESSAGES), "");
  EXPECT_EQ(page_->text("String(document.querySelector('#intro').hidden)"), "false");
  EXPECT_EQ(page_->text("String(sessionStorage.length)"), "0");
  chat_.push(UpstreamReply::sse({"Fresh ", "start"}));
  ASSERT_TRUE(say("Third question"));
  ASSERT_TRUE(page_->wait_until(answer_is("Fresh start")));
  ASSERT_EQ(chat_.requests().size(), 3u);
  EXPECT_EQ(chat_.requests()[2].find("First question"), std::string::npos);
  EXPECT_NE(chat_.requests()[2].find("\"stream\": true"), std::string::npos);
  PageEvents events;
  ASSERT_TRUE(page_->events(&events));
  EXPECT_EQ(joined(events.problems), "");
}

TEST_F(ChatPageTest, StopEndsASlowAnswerAndTheNextMessageIsAnswered) {
  ASSERT_TRUE(start_site(chat_.port()));
  ASSERT_TRUE(open_page());
  Moment late;
  SseOptions slow;
  slow.events_after = {{}, late.future};
  chat_.push(UpstreamReply::sse({"Slow start", " never shown"}, slow));
  ASSERT_TRUE(say("Tell me a long story"));
  ASSERT_TRUE(page_->wait_until(answer_is("Slow start")));
  ASSERT_TRUE(page_->click("#stop"));
  ASSERT_TRUE(page_->wait_until(IDLE));
  EXPECT_EQ(page_->text("document.querySelector('#log .message.assistant .note').textContent"),
            "Stopped.");
  // The server goes on with the upstream and finds the browser gone.
  late.come();
  ASSERT_TRUE(chat_.wait_for_close(0));
  EXPECT_EQ(page_->text(LAST_ANSWER), "Slow start");

  chat_.push(UpstreamReply::sse({"Fresh answer"}));
  ASSERT_TRUE(say("Something short, then"));
  ASSERT_TRUE(page_->wait_until(answer_is("Fresh answer")));
  ASSERT_TRUE(page_->wait_until(IDLE));
  ASSERT_EQ(chat_.requests().size(), 2u);
  // What was shown before the stop is part of the conversation.
  const std::string second = chat_.requests()[1];
  ASSERT_NE(second.find("\"Slow start\""), std::string::npos) << second;
  EXPECT_LT(second.find("\"Slow start\""), second.find("\"Something short, then\""));

  // Stopped before any text came: the question goes back into the box.
  Moment never;
  SseOptions silent;
  silent.events_after = {never.future};
  chat_.push(UpstreamReply::sse({"unseen"}, silent));
  ASSERT_TRUE(say("Are you there?"));
  ASSERT_TRUE(chat_.wait_for_requests(3));
  ASSERT_TRUE(page_->click("#stop"));
  ASSERT_TRUE(page_->wait_until(IDLE));
  EXPECT_EQ(page_->text(NOTICES), "Stopped before the answer began.");
  EXPECT_EQ(page_->text(INPUT_VALUE), "Are you there?");
  EXPECT_EQ(page_->text(MESSAGES),
            "Tell me a long story | Slow start | Something short, then | Fresh answer");
  never.come();
  PageEvents events;
  ASSERT_TRUE(page_->events(&events));
  EXPECT_EQ(joined(page_errors(events)), "");
}

TEST_F(ChatPageTest, EachFailureShowsItsMessageAndGivesTheQuestionBack) {
  // No upstream at all: the streamed answer ends before any text; the
  // single answer is empty.
  ASSERT_TRUE(start_site(FakeUpstream::refused_port()));
  ASSERT_TRUE(open_page());
  ASSERT_TRUE(say("Are you there?"));
  ASSERT_TRUE(page_->wait_until(IDLE));
  EXPECT_EQ(page_->text(NOTICES), NO_MODEL_TEXT);
  EXPECT_EQ(page_->text(INPUT_VALUE), "Are you there?");
  EXPECT_EQ(page_->text(MESSAGES), "");

  ASSERT_TRUE(page_->click("#stream"));
  ASSERT_TRUE(page_->click("#input"));
  ASSERT_TRUE(page_->press("Enter"));  // the same question again
  ASSERT_TRUE(page_->wait_until("document.querySelectorAll('#log .message').length === 0 && " +
                                std::string(IDLE)));
  EXPECT_EQ(page_->text(NOTICES), NO_MODEL_TEXT);
  EXPECT_TRUE(wait_for_log_line({"\"POST /v1/chat/completions HTTP/1.1\" 502 "}));
  ASSERT_TRUE(page_->click("#stream"));
  ASSERT_TRUE(page_->click("#input"));

  // A body the server cannot read (a lone surrogate) gets 400 with the
  // parser's message.
  ASSERT_TRUE(
      page_->eval("(document.querySelector('#input').value = 'broken \\udc00 text', 'set')"));
  ASSERT_TRUE(page_->press("Enter"));
  ASSERT_TRUE(
      page_->wait_until("document.querySelector('#log .notice')?.textContent.includes('400')"));
  EXPECT_EQ(page_->text(NOTICES),
            "The server refused the message (400): JSON Parse Error: Unpaired low surrogate is "
            "invalid");

  // The server is gone.
  server_.reset();
  ASSERT_TRUE(page_->eval("(document.querySelector('#input').value = 'Hello?', 'set')"));
  ASSERT_TRUE(page_->press("Enter"));
  ASSERT_TRUE(
      page_->wait_until("document.querySelector('#log .notice')?.textContent.includes('connect')"));
  EXPECT_EQ(page_->text(NOTICES), NO_SERVER_TEXT);
  EXPECT_EQ(page_->text(INPUT_VALUE), "Hello?");

  // Back, but with no requests to spare for this address: after the first
  // request every one is refused with 429.
  ASSERT_TRUE(restart_site(chat_.port(), "[safety]\nrate_limit_per_ip = 0\n"));
  {
    // Answered or refused, this uses up the address's one request: the
    // server has counted it once it answers or closes.
    TestClient first(port_);
    ASSERT_TRUE(first.connected());
    (void)first.send(get_request("/", "Connection: close\r\n"));
    (void)first.read_until_close();
  }
  ASSERT_TRUE(page_->press("Enter"));
  ASSERT_TRUE(page_->wait_until(
      "document.querySelector('#log .notice')?.textContent.includes('429') || "
      "document.querySelector('#log .notice')?.textContent.includes('Too many')"));
  EXPECT_EQ(page_->text(NOTICES), "Too many requests: Slow down. Wait a moment, then send again.");
  EXPECT_EQ(page_->text(INPUT_VALUE), "Hello?");
  EXPECT_EQ(chat_.requests().size(), 0u);
  PageEvents events;
  ASSERT_TRUE(page_->events(&events));
  EXPECT_EQ(joined(page_errors(events)), "");
}

TEST_F(ChatPageTest, ModelTextIsShownAsTextAndCodeInAMonospaceBlock) {
  ASSERT_TRUE(start_site(chat_.port()));
  ASSERT_TRUE(open_page());
  // Markup split across pieces, a fenced block, text after it.
  chat_.push(UpstreamReply::sse({"<im", "g src=x onerror=\"window.injected=1\"><b>not bold</b>\n",
                                 "Second line\n```js\nlet a = 1 < 2;\n", "```\nDone."}));
  ASSERT_TRUE(say("Show me markup"));
  ASSERT_TRUE(page_->wait_until(IDLE));
  EXPECT_EQ(page_->text("String(document.querySelectorAll('#log img, #log b').length)"), "0");
  EXPECT_EQ(page_->text("typeof window.injected"), "undefined");
  EXPECT_EQ(page_->text("Array.from(document.querySelectorAll('#log .message.assistant .body > *'),"
                        " e => e.tagName + ':' + e.textContent).join(' | ')"),
            "DIV:<img src=x onerror=\"window.injected=1\"><b>not bold</b>\nSecond line | "
            "PRE:let a = 1 < 2; | DIV:Done.");
  EXPECT_NE(page_->text("getComputedStyle(document.querySelector('#log pre code')).fontFamily")
                .find("monospace"),
            std::string::npos);
}

TEST_F(ChatPageTest, KeyboardLabelsNarrowAndWideScreensAndColourSchemes) {
  ASSERT_TRUE(start_site(chat_.port()));
  ASSERT_TRUE(open_page());
  // Shift+Enter adds a line; Enter sends.
  ASSERT_TRUE(page_->type("#input", "Line one"));
  ASSERT_TRUE(page_->press("Enter", /*shift=*/true));
  ASSERT_TRUE(page_->type("#input", "Line two"));
  EXPECT_EQ(page_->text(INPUT_VALUE), "Line one\nLine two");
  EXPECT_EQ(page_->text(MESSAGES), "");
  chat_.push(UpstreamReply::sse({"Two lines received."}));
  ASSERT_TRUE(page_->press("Enter"));
  ASSERT_TRUE(page_->wait_until(answer_is("Two lines received.")));
  EXPECT_EQ(page_->text(MESSAGES), "Line one\nLine two | Two lines received.");
  ASSERT_EQ(chat_.requests().size(), 1u);
  EXPECT_NE(chat_.requests()[0].find("\"Line one\\nLine two\""), std::string::npos);

  // Every control has a name a screen reader can say.
  EXPECT_EQ(page_->text("Array.from(document.querySelectorAll('input, textarea, button'))"
                        ".filter(e => !(e.labels?.length || e.getAttribute('aria-label') ||"
                        " e.textContent.trim())).map(e => e.id).join(' ')"),
            "");

  const std::string layout =
      "(() => { const r = id => document.getElementById(id).getBoundingClientRect();"
      " const send = r('send'), input = r('input'), log = r('log');"
      " return [document.documentElement.scrollWidth <= innerWidth,"
      " send.right <= innerWidth && send.bottom <= innerHeight,"
      " Math.round(input.width) >= 200, Math.round(log.width)].join(' '); })()";
  ASSERT_TRUE(page_->viewport(375, 700));  // a phone
  EXPECT_EQ(page_->text(layout), "true true true 343");
  ASSERT_TRUE(page_->viewport(1400, 900));  // the conversation keeps a readable width
  EXPECT_EQ(page_->text(layout), "true true true 768");

  const std::string colours =
      "[getComputedStyle(document.body).backgroundColor,"
      " getComputedStyle(document.body).color].join(' ')";
  ASSERT_TRUE(page_->color_scheme("dark"));
  EXPECT_EQ(page_->text(colours), "rgb(21, 20, 27) rgb(236, 235, 243)");
  ASSERT_TRUE(page_->color_scheme("light"));
  EXPECT_EQ(page_->text(colours), "rgb(246, 245, 251) rgb(29, 27, 38)");
}

TEST_F(ChatPageTest, ScreenshotOfAShortConversation) {
  ASSERT_TRUE(start_site(chat_.port()));
  ASSERT_TRUE(open_page());
  ASSERT_TRUE(page_->color_scheme("light"));
  ASSERT_TRUE(page_->viewport(960, 600));
  ASSERT_TRUE(page_->click("#agent"));
  ASSERT_TRUE(page_->press("End"));
  ASSERT_TRUE(page_->press("Backspace"));
  ASSERT_TRUE(page_->type("#agent", "7"));
  ASSERT_TRUE(page_->press("Tab"));
  chat_.push(UpstreamReply::sse({"Hello again! ", "Last time you told me about your garden: ",
                                 "the tomatoes were late and the larkspur finally came up blue. ",
                                 "How are they doing?"}));
  ASSERT_TRUE(say("Hi! Do you remember what we talked about last week?"));
  ASSERT_TRUE(page_->wait_until(answer_is(
      "Hello again! Last time you told me about your garden: the tomatoes were late and the "
      "larkspur finally came up blue. How are they doing?")));
  ASSERT_TRUE(page_->wait_until(IDLE));
  chat_.push(UpstreamReply::sse({"That's good to hear. ", "A watering plan for the dry weeks:\n",
                                 "```\nMon  Wed  Fri   early morning, at the roots\nSat        ",
                                 "     check the soil a finger deep\n```\n",
                                 "Shall I remind you on Monday?"}));
  ASSERT_TRUE(say("They're fine now. Could you suggest a watering plan?"));
  ASSERT_TRUE(page_->wait_until(IDLE));
  ASSERT_TRUE(page_->wait_until("document.querySelectorAll('#log pre').length === 1"));
  const fs::path shot = fs::path(LARKSPIRE_BUILD_DIR) / "chat-page.png";
  fs::remove(shot);
  ASSERT_TRUE(page_->screenshot(shot));
  EXPECT_EQ(read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST(ChatPageFiles, AllFilesTogetherStayWithinThirtyKilobytes) {
  uintmax_t total = 0;
  std::string listing;
  for (const char* dir : {"html", "static"}) {
    for (const auto& entry : fs::recursive_directory_iterator(SOURCE_DIR / dir)) {
      if (!entry.is_regular_file()) continue;
      total += entry.file_size();
      listing += entry.path().string() + " " + std::to_string(entry.file_size()) + "\n";
    }
  }
  EXPECT_LE(total, 30u * 1024) << listing;
}

}  // namespace
}  // namespace larkspire::testing
