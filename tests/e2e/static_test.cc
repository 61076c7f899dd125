// The static file service of the real server: layout, refusals, HEAD,
// percent-decoding and gzip.
#include <zlib.h>

#include <filesystem>
#include <random>

#include "e2e/server_fixture.h"

namespace larkspire::testing {
namespace {

namespace fs = std::filesystem;

// Returns a marker string instead of failing, so a broken body shows up as an unequal comparison
// with the original file.
std::string gunzip(const std::string& compressed) {
  z_stream stream{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "<inflateInit2 failed>";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[16384];
  int rc;
  // Each pass fills at most 16 KiB of output; the loop goes on while inflate returns Z_OK and
  // stops at stream end or any error code.
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&stream);
  // Only a stream that reached its end with no input left over counts; a truncated body or
  // trailing bytes give the marker.
  return rc == Z_STREAM_END && stream.avail_in == 0 ? out : "<not a complete gzip stream>";
}

// The fixed seed 7 makes the text identical on every run, and drawing from eight short words makes
// it highly compressible.
std::string text_of_size(size_t size) {
  std::mt19937 random(7);
  static constexpr std::string_view WORDS[] = {"memory ", "episode ", "habit ", "agent ",
                                               "<div>",   "</div>\n", "state ", "valence "};
  std::string text;
  while (text.size() < size) text.append(WORDS[random() % 8]);
  text.resize(size);
  return text;
}

// Lays out a site under site/ with html/, static/ and files/, plus a file outside it reached
// through a symlink, and serves it with base_path "site".
class StaticTest : public ServerFixture {
 protected:
  void SetUp() override {
    dir_.write_file("site/html/index.html", "<h1>index</h1>");
    dir_.write_file("site/html/about", "about page");
    dir_.write_file("site/html/a b.html", "space");
    dir_.write_file("site/html/A.html", "upper A");
    // A request for two high bytes such as %C3%A9 turns each byte into '?', so it lands on this
    // name.
    dir_.write_file("site/html/??.html", "two question marks");
    dir_.write_file("site/html/page.html", big_text_);
    fs::create_directories(dir_.path() / "site/html/sub");
    // A directory whose name looks compressible, used to check that gzip is never started for a
    // directory.
    fs::create_directories(dir_.path() / "site/html/dir.js");
    dir_.write_file("site/static/robots.txt", "User-agent: *\n");
    dir_.write_file("site/static/style.css", "body{}");
    dir_.write_file("site/static/app.JS", big_text_);
    dir_.write_file("site/static/data.json", "{\"a\":1}");
    dir_.write_file("site/static/logo.png", std::string(3000, '\x89'));
    dir_.write_file("site/files/doc.bin", std::string(1000, 'd'));
    dir_.write_file("outside/secret.html", "secret");
    // The link resolves outside site/, so the server must refuse it even though the link itself
    // sits inside html/.
    fs::create_symlink(dir_.path() / "outside/secret.html", dir_.path() / "site/html/escape.html");
    // The subclass's extra sections come after base_path, so NoCompressionTest can add its own
    // settings.
    ASSERT_TRUE(start("[core]\nbase_path = \"site\"\n" + extra_config()));
  }
  virtual std::string extra_config() const { return ""; }

  // Every call opens a fresh connection; for HEAD the reader is told to expect no body, and a
  // failed read records a failure but returns an empty response so the caller's checks still run.
  HttpResponse get(std::string_view path, std::string_view extra = "",
                   std::string_view method = "GET") {
    TestClient client(port_);
    EXPECT_TRUE(client.send(get_request(path, extra, method)));
    auto response = client.read_response(method == "HEAD");
    EXPECT_TRUE(response) << path;
    return response.value_or(HttpResponse{});
  }

  // Initialised in the constructor, before SetUp runs, so SetUp can write it into page.html and
  // app.JS; at 100000 bytes it is large enough to need several gzip chunks.
  const std::string big_text_ = text_of_size(100000);
};

TEST_F(StaticTest, FilesAreFoundInTheirPlaces) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/", "<h1>index</h1>", "text/html; charset=utf-8"},            // root is index.html
      {"/index.html", "<h1>index</h1>", "text/html; charset=utf-8"},  // named directly
      {"/robots.txt", "User-agent: *\n", "text/plain"},               // from static/
      {"/static/style.css", "body{}", "text/css"},                    // static/ prefix
      {"/about", "about page", "application/octet-stream"},           // no extension added
      {"/static/../index.html", "<h1>index</h1>", "text/html; charset=utf-8"},  // cancelled ..
      {"//./index.html", "<h1>index</h1>", "text/html; charset=utf-8"},    // empty and . segments
      {"/a+b.html", "space", "text/html; charset=utf-8"},                  // + is a space
      {"/a%20b.html", "space", "text/html; charset=utf-8"},                // %20 is a space
      {"/%41.html", "upper A", "text/html; charset=utf-8"},                // %41 is A
      {"/%C3%A9.html", "two question marks", "text/html; charset=utf-8"},  // high bytes -> ?
  };
  // Each case checks status, body and Content-Type, so a wrong mapping that still finds a file is
  // caught.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse response = get(c.path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("Content-Type"), c.type);
  }
}

TEST_F(StaticTest, PlainGetCarriesLengthAndCacheHeaders) {
  const HttpResponse response = get("/files/doc.bin");
  // Without Accept-Encoding the plain file carries its exact length and the cache headers, in this
  // order.
  EXPECT_EQ(response.head,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 1000\r\nCache-Control: public, max-age=86400\r\n"
            "X-Content-Type-Options: nosniff\r\n\r\n");
  EXPECT_EQ(response.body, std::string(1000, 'd'));
  EXPECT_TRUE(wait_for_log_line({"\"GET /files/doc.bin HTTP/1.1\" 200 1000"}));
}

TEST_F(StaticTest, LargeFileArrivesWhole) {
  const HttpResponse response = get("/page.html");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, big_text_);
}

TEST_F(StaticTest, RefusalsAndMissingFiles) {
  struct Case {
    const char* path;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"/missing.html", 403, "Invalid File Location"},    // not there: 403, not 404
      {"/index.html?v=1", 403, "Invalid File Location"},  // query string is part of the name
      {"/escape.html", 403, "Invalid File Location"},     // symlink out of base_path
      {"/../secret.html", 403, "Access Denied"},          // climbs above the root
      {"/static/../../x", 403, "Access Denied"},          // climbs after a cancel
      {"/%2e%2e/secret.html", 403, "Access Denied"},      // encoded ..
      {"/a..b.html", 403, "Access Denied"},               // .. inside a name
      {"/x%00.html", 403, "Access Denied"},               // NUL byte
      {"/sub", 404, "File Missing"},                      // a directory
  };
  // Only the status and the heading inside the body are checked, so each case tells which refusal
  // rule answered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse response = get(c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_NE(response.body.find(std::to_string(c.status) + " " + c.message + "</h1>"),
              std::string::npos)
        << response.body;
  }
  // A directory with a compressible name, gzip accepted: an error page, not
  // a 200 head followed by a broken body.
  const HttpResponse directory = get("/dir.js", "Accept-Encoding: gzip\r\n");
  // The body must be the complete error page, showing no 200 head or gzip framing was written
  // first.
  EXPECT_EQ(directory.status, 404);
  EXPECT_EQ(directory.body, expected_error_body(404, "File Missing"));

  const HttpResponse head = get("/sub", "", "HEAD");
  EXPECT_EQ(head.status, 404);
  // The HEAD length matches the "Not Found" body, not the "File Missing" body a GET receives;
  // those messages differ by 3 bytes, so the lengths differ too.
  EXPECT_EQ(head.header("Content-Length"),
            std::to_string(expected_error_body(404, "Not Found").size()));
}

// The first request lets the server cache the file; after deletion the answer is the same 403 as
// for a file never there, not a stale 200.
TEST_F(StaticTest, FileDeletedAfterCachingIsRefused) {
  dir_.write_file("site/html/temp.html", "temporary");
  EXPECT_EQ(get("/temp.html").status, 200);
  fs::remove(dir_.path() / "site/html/temp.html");
  const HttpResponse response = get("/temp.html");
  EXPECT_EQ(response.status, 403);
  EXPECT_NE(response.body.find("Invalid File Location"), std::string::npos);
}

TEST_F(StaticTest, CachedLinkWhoseTargetWentIsResolvedAnew) {
  dir_.write_file("site/html/v1.html", "first");
  dir_.write_file("site/html/v2.html", "second");
  const fs::path link = dir_.path() / "site/html/current.html";
  fs::create_symlink(dir_.path() / "site/html/v1.html", link);
  EXPECT_EQ(get("/current.html").body, "first");
  // The cached target goes and the link moves on: the next request finds
  // the new target, not an error.
  fs::remove(dir_.path() / "site/html/v1.html");
  // The link is removed and made again because create_symlink fails when the path already exists.
  fs::remove(link);
  fs::create_symlink(dir_.path() / "site/html/v2.html", link);
  const HttpResponse response = get("/current.html");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "second");
}

TEST_F(StaticTest, HeadHasLengthButNoBody) {
  TestClient client(port_);
  // Both requests go out in one send; if the HEAD answer carried a body, the next read would start
  // inside it and miss "about page".
  ASSERT_TRUE(client.send(get_request("/files/doc.bin", "", "HEAD") + get_request("/about")));
  const auto head = client.read_response(/*head_only=*/true);
  ASSERT_TRUE(head);
  // Unlike the GET head of the same file, the HEAD head carries no Cache-Control or
  // X-Content-Type-Options.
  EXPECT_EQ(head->head,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 1000\r\n\r\n");
  // The next bytes on the connection are the second response, not a body.
  const auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "about page");
  EXPECT_TRUE(wait_for_log_line({"\"HEAD /files/doc.bin HTTP/1.1\" 200 0"}));
}

TEST_F(StaticTest, GzipOnlyWhenAcceptedAndCompressible) {
  struct Case {
    const char* path;
    const char* accept;  // Accept-Encoding value, or nullptr for none
    bool compressed;
    const char* type;
  };
  const Case cases[] = {
      {"/page.html", "gzip", true, "text/html; charset=utf-8"},
      {"/static/app.JS", "gzip", true, "application/octet-stream"},       // JS: typed by case
      {"/static/data.json", "gzip", true, "application/octet-stream"},    // json: no type entry
      {"/page.html", "deflate, GZIP", true, "text/html; charset=utf-8"},  // listed, any case
      {"/page.html", "*", true, "text/html; charset=utf-8"},
      {"/page.html", "gzip;q=1.0", false, "text/html; charset=utf-8"},  // parameters: no
      {"/page.html", nullptr, false, "text/html; charset=utf-8"},
      {"/static/logo.png", "gzip", false, "image/png"},  // not a compressible type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + (c.accept ? c.accept : "-"));
    const std::string extra =
        c.accept ? "Accept-Encoding: " + std::string(c.accept) + "\r\n" : std::string();
    const HttpResponse response = get(c.path, extra);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), c.type);
    // Maps the request path to the file on disk: /static/app.JS becomes site/static/app.JS, and
    // /page.html becomes site/html/page.html.
    const std::string original =
        read_file(dir_.path() / "site" /
                  (std::string(c.path).starts_with("/static/") ? std::string(c.path).substr(1)
                                                               : "html" + std::string(c.path)));
    if (c.compressed) {
      EXPECT_EQ(response.header("Content-Encoding"), "gzip");
      EXPECT_EQ(response.header("Vary"), "Accept-Encoding");
      EXPECT_EQ(response.header("Transfer-Encoding"), "chunked");
      // With gzip the length is not known in advance, so chunked framing replaces Content-Length
      // and the cache header is left out.
      EXPECT_FALSE(response.header("Cache-Control"));
      EXPECT_FALSE(response.header("Content-Length"));
      EXPECT_TRUE(response.chunked_complete);
      // After the 10-byte gzip header chunk, the 100000-byte file must produce at least two more
      // chunks.
      ASSERT_GE(response.chunk_sizes.size(), 3u);
      EXPECT_EQ(response.chunk_sizes.front(), 10u);  // the gzip header travels alone
      EXPECT_EQ(gunzip(response.body), original);
    } else {
      EXPECT_FALSE(response.header("Content-Encoding"));
      EXPECT_EQ(response.header("Content-Length"), std::to_string(original.size()));
      EXPECT_EQ(response.header("Cache-Control"), "public, max-age=86400");
      EXPECT_EQ(response.body, original);
    }
  }
}

TEST_F(StaticTest, CompressedGetLogsTheCompressedSize) {
  const HttpResponse response = get("/page.html", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(response.status, 200);
  // The logged size is the size of the body after removing the chunk framing; the trailing space
  // stops a longer number that starts with the same digits from matching.
  EXPECT_TRUE(wait_for_log_line(
      {"\"GET /page.html HTTP/1.1\" 200 " + std::to_string(response.body.size()) + " "}));
}

TEST_F(StaticTest, CompressedHeadAnnouncesChunkedGzipWithoutBody) {
  TestClient client(port_);
  ASSERT_TRUE(client.send(get_request("/page.html", "Accept-Encoding: gzip\r\n", "HEAD") +
                          get_request("/about")));
  // Chunked gzip is announced but nothing follows the head: the next bytes on the connection must
  // already be the second response.
  const auto head = client.read_response(/*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n"
            "Vary: Accept-Encoding\r\n\r\n");
  const auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "about page");
}

class NoCompressionTest : public StaticTest {
  std::string extra_config() const override {
    // Turns gzip off for the whole server, so even an accepted gzip gets the plain file.
    return "[performance]\nenable_compression = false\n";
  }
};

TEST_F(NoCompressionTest, GzipAcceptedButDisabledSendsThePlainFile) {
  const HttpResponse response = get("/page.html", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.header("Content-Encoding"));
  // The whole 100000-byte file arrives as plain text, as it does without Accept-Encoding.
  EXPECT_EQ(response.body, big_text_);
}

}  // namespace
}  // namespace larkspire::testing
