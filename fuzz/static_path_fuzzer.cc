// Fuzz target for the static path decision: percent decoding, normalisation
// and resolution of a request path under a base directory.
//
// The tree, made once in a temporary directory, holds the three served
// folders, a file outside the base, and symbolic links that lead inside and
// outside it. Checks, besides the sanitizers':
// - decoding gives valid UTF-8;
// - a normalised path holds no "..", no NUL, no empty or "." segment, and
//   does not start with '/';
// - a resolved path is an existing file or directory in one of the served
//   folders of the canonical base, never below the outside folder;
// - the process-wide cache, grown over the whole run, decides as a fresh
//   cache does.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "security/path_utils.h"
#include "utils/utf8.h"

namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  std::fclose(f);
}

struct Tree {
  Tree() {
    std::string pattern = fs::temp_directory_path().string() + "/larkspire-path-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    root = fs::canonical(pattern);
    base = root / "base";
    outside = root / "outside";
    for (const char* dir : {"base/html/sub", "base/static/css", "base/files", "outside/deep"}) {
      fs::create_directories(root / dir);
    }
    for (const char* file :
         {"base/html/index.html", "base/html/a b.html", "base/html/sub/page.html",
          "base/static/robots.txt", "base/static/favicon.ico", "base/static/css/site.css",
          "base/files/report.pdf", "base/secret.txt", "outside/secret.txt",
          "outside/deep/x.html"}) {
      touch(root / file);
    }
    fs::create_directory_symlink(outside, base / "html" / "escape");
    fs::create_symlink(outside / "secret.txt", base / "html" / "leak.html");
    fs::create_directory_symlink(base / "static", base / "html" / "assets");
    fs::create_symlink("../files/report.pdf", base / "html" / "report.pdf");
    base_text = base.string();
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root, base, outside;
  std::string base_text;
};

Tree& tree() {
  static Tree t;
  return t;
}

bool below(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const std::string decoded = larkspire::percent_decode_path(request);
  FUZZ_CHECK(larkspire::is_valid_utf8(decoded));

  const larkspire::Result<std::string> relative = larkspire::normalize_relative_path(decoded);
  if (relative.is_ok()) {
    const std::string& r = relative.value();
    FUZZ_CHECK(r.find("..") == std::string::npos && r.find('\0') == std::string::npos);
    FUZZ_CHECK(!r.starts_with('/') && !r.ends_with('/') && r.find("//") == std::string::npos);
    FUZZ_CHECK(r != "." && !r.starts_with("./") && r.find("/./") == std::string::npos &&
               !r.ends_with("/."));
  } else {
    FUZZ_CHECK(relative.error() == larkspire::PATH_ACCESS_DENIED);
  }

  const Tree& t = tree();
  larkspire::ResolvedPathCache fresh;
  const larkspire::Result<fs::path> resolved =
      larkspire::resolve_static_path(request, t.base_text, fresh);
  const larkspire::Result<fs::path> cached = larkspire::resolve_static_path(request, t.base_text);
  FUZZ_CHECK(resolved.is_ok() == cached.is_ok());
  if (!resolved.is_ok()) {
    FUZZ_CHECK(resolved.error() == cached.error());
    FUZZ_CHECK(resolved.error() == larkspire::PATH_ACCESS_DENIED ||
                   resolved.error() == larkspire::PATH_INVALID_FILE_LOCATION,
               "%s", resolved.error().c_str());
    if (!relative.is_ok()) FUZZ_CHECK(resolved.error() == larkspire::PATH_ACCESS_DENIED);
    return 0;
  }
  FUZZ_CHECK(relative.is_ok());
  const fs::path& path = resolved.value();
  FUZZ_CHECK(path == cached.value());
  FUZZ_CHECK(fs::exists(path));
  FUZZ_CHECK(below(path, t.base), "%s escapes the base", path.c_str());
  FUZZ_CHECK(!below(path, t.outside), "%s is outside", path.c_str());
  FUZZ_CHECK(below(path, t.base / "html") || below(path, t.base / "static") ||
                 below(path, t.base / "files"),
             "%s is in no served folder", path.c_str());
  return 0;
}
