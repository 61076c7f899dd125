// Mapping a request path onto a file under the static base directory,
// refusing anything that could leave it.
//
// The tree served is fixed: `html` for pages (and "/" as html/index.html),
// `static` for assets plus robots.txt and favicon.ico, `files` for
// downloads. A path is refused with "Access Denied" when it climbs above
// the root or holds ".." or NUL anywhere, and with "Invalid File Location"
// when the file does not exist or its canonical form (symbolic links
// followed) lies outside the canonical base.
#pragma once

#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/result.h"

namespace larkspire {

inline constexpr std::string_view PATH_ACCESS_DENIED = "Access Denied";
inline constexpr std::string_view PATH_INVALID_FILE_LOCATION = "Invalid File Location";

// "+" becomes a space; "%" and two hex digits become that byte, or "?" for
// bytes of 128 and above; any other "%" stays. Invalid UTF-8 in the result
// becomes U+FFFD.
std::string percent_decode_path(std::string_view path);

// Leading "/" removed, split at "/", empty and "." segments dropped, ".."
// cancelling the segment before it; the kept segments joined with "/".
// Fails with "Access Denied" for ".." with nothing left to cancel, and for a
// result holding NUL or ".." anywhere (also inside a segment name).
Result<std::string> normalize_relative_path(std::string_view decoded);

// The file a normalised relative path names under `base_path`, as text:
// the pieces joined as std::filesystem::path joins them.
std::string static_candidate(std::string_view relative, std::string_view base_path);

// Candidate path text -> canonical path, for paths that resolved once. An
// entry whose canonical path has vanished is dropped when still_exists
// finds it gone.
//
// The entries are capped: a symbolic link that points back into the tree
// makes endless distinct request paths resolve (loop/loop/loop/...), and
// each would otherwise stay cached for the life of the process. Past the
// cap the entry inserted first goes.
class ResolvedPathCache {
 public:
  static constexpr size_t DEFAULT_MAX_ENTRIES = 4096;

  explicit ResolvedPathCache(size_t max_entries = DEFAULT_MAX_ENTRIES);

  // The cached canonical path, unchecked.
  std::optional<std::string> find(const std::string& candidate);
  // Whether `canonical`, found for `candidate`, still exists; the entry is
  // dropped when it does not.
  bool still_exists(const std::string& candidate, const std::string& canonical);
  void insert(const std::string& candidate, const std::string& canonical);
  size_t size();

 private:
  struct Entry {
    std::string canonical;
    std::list<std::string>::iterator age;  // its place in oldest_first_
  };

  const size_t max_entries_;
  std::mutex mu_;  // guards entries_, oldest_first_
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> oldest_first_;  // the keys of entries_ by insertion
};

// The process-wide cache used by the static file service.
ResolvedPathCache& resolved_path_cache();

// A request path resolved, except that a canonical path taken from the
// cache is not yet known to exist.
struct StaticPath {
  std::string canonical;
  std::string key;  // the candidate path's text, the cache's key
  bool unchecked;   // from the cache, its existence not checked
};

// resolve_static_path in two steps, for a caller that opens the file anyway:
// a successful open proves what the existence check would, one system call
// earlier. find_static_path does everything but the check of a cached
// path; confirm_static_path, called when the open failed, completes
// resolve_static_path's answer: the path itself if it exists after all,
// otherwise the resolution anew (its entry dropped).
Result<StaticPath> find_static_path(std::string_view request_path, std::string_view base_path,
                                    ResolvedPathCache& cache);
Result<std::string> confirm_static_path(const StaticPath& found, std::string_view base_path,
                                        ResolvedPathCache& cache);

// The canonical file for `request_path` (used whole, query string included),
// or the refusal text as the error.
Result<std::filesystem::path> resolve_static_path(std::string_view request_path,
                                                  std::string_view base_path,
                                                  ResolvedPathCache& cache);
Result<std::filesystem::path> resolve_static_path(std::string_view request_path,
                                                  std::string_view base_path);

}  // namespace larkspire
