/*
 * Tests three table-driven helpers for static files. They cover taking the extension from a file
 * name, mapping an extension to a Content-Type, and deciding whether an extension's content is
 * compressible. The two lookups treat case differently, and these tests pin that difference.
 */
#include "web/static_files.h"

#include <gtest/gtest.h>

namespace larkspire {
namespace {

// The extension is the text after the last dot. A name with no dot, or whose only dot is its first
// character, has none. A trailing dot gives an empty extension.
TEST(FileExtension, Table) {
  struct Case {
    const char* name;
    std::optional<std::string_view> extension;
  };
  const Case cases[] = {
      {"index.html", "html"},
      {"archive.tar.gz", "gz"},   // after the last dot
      {"README", std::nullopt},   // no dot
      {".bashrc", std::nullopt},  // only dot starts the name
      {"trailing.", ""},          // ends in a dot: empty
      {"a.JS", "JS"},             // case kept
  };
  for (const Case& c : cases) EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
}

// The match is exact and lower case only. Anything else, including "json" and no extension, falls
// back to application/octet-stream.
TEST(ContentType, CaseSensitiveTable) {
  struct Case {
    std::optional<std::string_view> extension;
    const char* type;
  };
  const Case cases[] = {
      {"css", "text/css"},
      {"js", "application/javascript"},
      {"mjs", "application/javascript"},
      {"txt", "text/plain"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"JS", "application/octet-stream"},    // upper case is unknown
      {"json", "application/octet-stream"},  // compressible, but untyped
      {"", "application/octet-stream"},
      {std::nullopt, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    // value_or labels the nullopt case in failure messages.
    EXPECT_EQ(content_type_for(c.extension), c.type) << c.extension.value_or("<none>");
  }
}

// Unlike content_type_for, case is ignored here. The match is on the whole extension: "jsx" and
// "xhtml" contain listed entries and are still refused.
TEST(Compressible, CaseInsensitiveTable) {
  for (const char* yes : {"js", "json", "html", "htm", "css", "mjs", "svg", "txt", "xml", "csv",
                          "JS", "Html", "CSV"}) {
    EXPECT_TRUE(is_compressible(std::string_view(yes))) << yes;
  }
  for (const char* no : {"png", "jpg", "ico", "gz", "", "jsx", "xhtml"}) {
    EXPECT_FALSE(is_compressible(std::string_view(no))) << no;
  }
  EXPECT_FALSE(is_compressible(std::nullopt));
}

}  // namespace
}  // namespace larkspire
