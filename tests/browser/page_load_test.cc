// Pages in a real browser, served by build/larkspire.
#include <gtest/gtest.h>

#include "browser/browser_harness.h"
#include "e2e/server_fixture.h"

namespace larkspire::testing {
namespace {

// The index page pulls in two stylesheets and two scripts; each leaves a
// mark the page can be asked about once it has loaded.
constexpr std::string_view INDEX_PAGE =
    "<!doctype html>\n<html><head><title>four</title>\n"
    "<link rel=\"stylesheet\" href=\"/static/one.css\">\n"
    "<link rel=\"stylesheet\" href=\"/static/two.css\">\n"
    "<script src=\"/static/three.js\"></script>\n"
    "<script src=\"/static/four.js\"></script>\n"
    "</head><body><p>four subresources</p></body></html>\n";
constexpr std::string_view MARKS =
    "[getComputedStyle(document.body).color, getComputedStyle(document.body).backgroundColor,"
    " window.three_loaded === true, window.four_loaded === true].join(' ')";

class PageLoadTest : public ServerFixture {
 protected:
  void SetUp() override {
    dir_.write_file("html/index.html", std::string(INDEX_PAGE));
    dir_.write_file("static/one.css", "body { color: rgb(1, 2, 3); }\n");
    dir_.write_file("static/two.css", "body { background-color: rgb(4, 5, 6); }\n");
    dir_.write_file("static/three.js", "window.three_loaded = true;\n");
    dir_.write_file("static/four.js", "window.four_loaded = true;\n");
    ASSERT_TRUE(prepare_browser());
    // The shipped time-outs; two workers, the default on the two-processor
    // machines this was first seen on, fixed so a larger machine shows the
    // same.
    ASSERT_TRUE(
        start("[safety]\ntimeout_incoming_secs = 5\n"
              "[performance]\nworker_threads = 2\nidle_timeout_secs = 60\n"));
  }
};

TEST_F(PageLoadTest, PageWithFourSubresourcesLoadsWithinTwoSeconds) {
  // A browser opens several connections and leaves them idle, kept alive
  // or never used; a worker held by each until the idle time-out made this
  // page take a minute.
  PageLoad load;
  ASSERT_TRUE(load_page("http://127.0.0.1:" + std::to_string(port_) + "/", dir_.path() / "profile",
                        MARKS, &load));
  EXPECT_EQ(load.status, 200);
  EXPECT_EQ(load.value, "\"rgb(1, 2, 3) rgb(4, 5, 6) true true\"") << load.output;
  EXPECT_LT(load.load_ms, 2000) << load.output;
  for (const char* file : {"one.css", "two.css", "three.js", "four.js"}) {
    EXPECT_TRUE(wait_for_log_line({"\"GET /static/" + std::string(file) + " HTTP/1.1\" 200"}))
        << file;
  }
}

}  // namespace
}  // namespace larkspire::testing
