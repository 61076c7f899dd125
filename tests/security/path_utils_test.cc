#include "security/path_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PercentDecodePath, Table) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"/plain/path.html", "/plain/path.html"},  // nothing to decode
      {"/a+b", "/a b"},                          // plus is a space
      {"/%41%62", "/Ab"},                        // either case of hex digits
      {"/%4a%4A", "/JJ"},
      {"/%2e%2E", "/.."},  // dots decoded (refused later)
      {"/%2F", "//"},      // an encoded slash separates too
      {"/%C3%A9", "/??"},  // bytes >= 128 become '?'
      {"/%80%ff", "/??"},
      {"/%", "/%"},                // '%' at the end stays
      {"/%4", "/%4"},              // one digit only
      {"/%G1", "/%G1"},            // not hex
      {"/%%41", "/%A"},            // first '%' stays, second decodes
      {"/\xC3\xA9", "/\xC3\xA9"},  // raw UTF-8 passes through
      {"/\xFF", "/\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode_path(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(percent_decode_path("/x%00y"), std::string("/x\0y", 4));  // NUL decoded
}

TEST(NormalizeRelativePath, Table) {
  struct Case {
    const char* input;
    const char* expected;  // nullptr: refused with "Access Denied"
  };
  const Case cases[] = {
      {"/", ""},    // the root
      {"///", ""},  // only slashes
      {"/index.html", "index.html"},
      {"//a//b/", "a/b"},   // empty segments dropped
      {"/./a/./b", "a/b"},  // "." dropped
      {"/a/../b", "b"},     // ".." cancels a segment
      {"/a/b/../../c", "c"},
      {"/..", nullptr},             // climbs above the root
      {"/a/../../b", nullptr},      // climbs after cancelling
      {"/a..b", nullptr},           // ".." inside a name
      {"/...", nullptr},            // three dots contain ".."
      {"/a/.hidden", "a/.hidden"},  // one leading dot is fine
      {"/a\\..\\b", nullptr},       // backslash is no separator; ".." inside
  };
  for (const Case& c : cases) {
    const Result<std::string> result = normalize_relative_path(c.input);
    if (c.expected == nullptr) {
      ASSERT_FALSE(result.is_ok()) << c.input;
      EXPECT_EQ(result.error(), "Access Denied") << c.input;
    } else {
      ASSERT_TRUE(result.is_ok()) << c.input;
      EXPECT_EQ(result.value(), c.expected) << c.input;
    }
  }
  const Result<std::string> nul = normalize_relative_path(std::string("/a\0b", 4));
  ASSERT_FALSE(nul.is_ok());
  EXPECT_EQ(nul.error(), "Access Denied");
}

TEST(StaticCandidate, LocationTable) {
  struct Case {
    const char* relative;
    const char* expected;
  };
  const Case cases[] = {
      {"", "base/html/index.html"},              // root
      {"robots.txt", "base/static/robots.txt"},  // well-known files
      {"favicon.ico", "base/static/favicon.ico"},
      {"static/app.js", "base/static/app.js"},  // asset directory
      {"files/a.zip", "base/files/a.zip"},      // download directory
      {"static", "base/html/static"},           // the bare name is a page
      {"about", "base/html/about"},             // everything else: html
      {"sub/robots.txt", "base/html/sub/robots.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_candidate(c.relative, "base"), c.expected) << c.relative;
  }
}

// The text is built by hand; std::filesystem's join is the reference, for
// bases that end in a separator, are empty or are the root.
TEST(StaticCandidate, JoinsAsFilesystemPathsJoin) {
  const auto reference = [](std::string_view relative, std::string_view base_path) {
    const fs::path base(base_path);
    if (relative.empty()) return (base / "html" / "index.html").string();
    if (relative == "robots.txt" || relative == "favicon.ico") {
      return (base / "static" / relative).string();
    }
    if (relative.starts_with("static/") || relative.starts_with("files/")) {
      return (base / relative).string();
    }
    return (base / "html" / relative).string();
  };
  for (const char* base : {"base", "base/", "", "/", ".", "./site", "a//", "/srv/www"}) {
    for (const char* relative :
         {"", "robots.txt", "favicon.ico", "static/app.js", "files/a b.zip", "about", "x/y/z"}) {
      EXPECT_EQ(static_candidate(relative, base), reference(relative, base))
          << "base \"" << base << "\", relative \"" << relative << "\"";
    }
  }
}

class ResolveStaticPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write_file("site/html/index.html", "i");
    dir_.write_file("site/static/robots.txt", "r");
    dir_.write_file("site/files/f.bin", "f");
    dir_.write_file("outside.txt", "o");
    fs::create_symlink(dir_.path() / "outside.txt", dir_.path() / "site/html/out.html");
    fs::create_symlink(dir_.path() / "site/files/f.bin", dir_.path() / "site/html/in.bin");
    base_ = (dir_.path() / "site").string();
  }

  Result<fs::path> resolve(std::string_view path) {
    return resolve_static_path(path, base_, cache_);
  }

  TempDir dir_;
  std::string base_;
  ResolvedPathCache cache_;
};

TEST_F(ResolveStaticPathTest, ResolvesToCanonicalFiles) {
  const fs::path site = fs::canonical(dir_.path() / "site");
  EXPECT_EQ(resolve("/").value(), site / "html/index.html");
  EXPECT_EQ(resolve("/robots.txt").value(), site / "static/robots.txt");
  EXPECT_EQ(resolve("/files/f.bin").value(), site / "files/f.bin");
  // A link that stays inside the base resolves to its target.
  EXPECT_EQ(resolve("/in.bin").value(), site / "files/f.bin");
}

TEST_F(ResolveStaticPathTest, Refusals) {
  EXPECT_EQ(resolve("/nothing.html").error(), "Invalid File Location");
  EXPECT_EQ(resolve("/out.html").error(), "Invalid File Location");  // link out of base
  EXPECT_EQ(resolve("/../outside.txt").error(), "Access Denied");
  EXPECT_EQ(resolve("/index.html?x").error(), "Invalid File Location");
  const Result<fs::path> no_base =
      resolve_static_path("/", (dir_.path() / "none").string(), cache_);
  EXPECT_EQ(no_base.error(), "Invalid File Location");
}

TEST_F(ResolveStaticPathTest, RelativeBaseResolvesFromTheWorkingDirectory) {
  testing::ScopedChdir chdir(dir_.path());
  const Result<fs::path> resolved = resolve_static_path("/", "site", cache_);
  ASSERT_TRUE(resolved.is_ok());
  EXPECT_EQ(resolved.value(), fs::canonical(dir_.path() / "site/html/index.html"));
}

TEST_F(ResolveStaticPathTest, CachedFileDeletedIsFoundMissingAndForgotten) {
  struct Row {
    const char* guards;
    std::vector<std::string> before;  // requests while the file exists
    const char* after;                // the request once it is deleted
  };
  const Row rows[] = {
      // Served twice from one entry; a refusal adds none.
      {"a repeated path and a refusal", {"/index.html", "/index.html", "/missing"}, "/index.html"},
      // "/" and "/index.html" are one candidate, so one entry; the entry is
      // checked for existence on every lookup, whichever path reaches it.
      {"two paths to one candidate", {"/", "/index.html"}, "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.guards);
    dir_.write_file("site/html/index.html", "i");
    ResolvedPathCache cache;
    for (const std::string& path : row.before) (void)resolve_static_path(path, base_, cache);
    EXPECT_EQ(cache.size(), 1u);
    fs::remove(dir_.path() / "site/html/index.html");
    EXPECT_EQ(resolve_static_path(row.after, base_, cache).error(), "Invalid File Location");
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST_F(ResolveStaticPathTest, SymlinkCycleKeepsTheCacheWithinItsCap) {
  // html/loop is html itself: loop/index.html, loop/loop/index.html and so
  // on are distinct paths to one file, each a cache entry of its own.
  fs::create_directory_symlink(dir_.path() / "site/html", dir_.path() / "site/html/loop");
  const fs::path index = fs::canonical(dir_.path() / "site/html/index.html");
  constexpr size_t CAP = 8;
  ResolvedPathCache cache(CAP);
  const auto candidate = [&](int depth) {
    std::string relative;
    for (int i = 0; i < depth; ++i) relative += "loop/";
    return (fs::path(base_) / "html" / (relative + "index.html")).string();
  };
  std::string path = "/index.html";
  for (int depth = 1; depth <= 30; ++depth) {
    path = "/loop" + path;
    ASSERT_EQ(resolve_static_path(path, base_, cache).value(), index) << path;
    EXPECT_LE(cache.size(), CAP);
  }
  EXPECT_EQ(cache.size(), CAP);
  // Oldest out: the last eight resolved are cached, the ones before are not.
  for (int depth = 23; depth <= 30; ++depth) EXPECT_TRUE(cache.find(candidate(depth))) << depth;
  for (int depth = 1; depth <= 22; ++depth) EXPECT_FALSE(cache.find(candidate(depth))) << depth;
}

}  // namespace
}  // namespace larkspire
