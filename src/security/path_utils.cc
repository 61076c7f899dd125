/*
 * Maps a request path to a canonical file under a static base directory. The path is
 * percent-decoded and normalised into a relative path that cannot climb above its root, and
 * static_candidate joins it onto the base. The joined text is the key of ResolvedPathCache. On a
 * miss, the base and the key are canonicalised, and the result is cached only if it lies inside
 * the canonical base. A cache hit is marked unchecked, and confirm_static_path checks that its
 * file still exists, resolving the key again when it does not.
 */
#include "security/path_utils.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "utils/utf8.h"

namespace larkspire {

namespace fs = std::filesystem;

namespace {

// Returns -1 for any non-hex character, so the caller copies the '%' literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error refusal(std::string_view text) {
  return Error{std::string(text)};
}

// Whether every component of `base` starts `candidate`, and no component
// after them climbs back up.
bool is_within(const fs::path& candidate, const fs::path& base) {
  auto c = candidate.begin();
  // Components compare as whole names, so the base /srv/www does not contain /srv/wwwx.
  for (auto b = base.begin(); b != base.end(); ++b, ++c) {
    if (c == candidate.end() || *c != *b) return false;
  }
  for (; c != candidate.end(); ++c) {
    if (*c == "..") return false;
  }
  return true;
}

}  // namespace

std::string percent_decode_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
               hex_value(path[i + 2]) >= 0) {
      // Only a '%' followed by two hex digits is decoded; "%4" or "%zz" stays literal.
      const int value = hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]);
      bytes.push_back(value >= 128 ? '?' : static_cast<char>(value));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return decode_utf8_lossy(bytes);
}

Result<std::string> normalize_relative_path(std::string_view decoded) {
  while (!decoded.empty() && decoded.front() == '/') decoded.remove_prefix(1);
  std::vector<std::string_view> kept;
  while (true) {
    const size_t slash = decoded.find('/');
    const std::string_view segment = decoded.substr(0, slash);
    // A ".." segment pops the last kept segment and is refused at the root: "a/../b" gives "b",
    // while "a/../../b" fails.
    if (segment == "..") {
      if (kept.empty()) return refusal(PATH_ACCESS_DENIED);
      kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    decoded.remove_prefix(slash + 1);
  }
  std::string relative;
  for (const std::string_view segment : kept) {
    if (!relative.empty()) relative.push_back('/');
    relative.append(segment);
  }
  // A NUL byte refuses the path, and so does ".." anywhere in the joined text, even inside a name
  // such as "a..b".
  if (relative.find('\0') != std::string::npos || relative.find("..") != std::string::npos) {
    return refusal(PATH_ACCESS_DENIED);
  }
  return relative;
}

std::string static_candidate(std::string_view relative, std::string_view base_path) {
  // As std::filesystem joins: a separator unless the base is empty or ends
  // in one. `relative` never starts with one.
  std::string path(base_path);
  const auto join = [&path](std::string_view part) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(part);
  };
  // An empty path serves html/index.html. With the base "/srv", "robots.txt" maps to
  // "/srv/static/robots.txt" and "about.html" maps to "/srv/html/about.html".
  if (relative.empty()) {
    join("html/index.html");
  } else if (relative == "robots.txt" || relative == "favicon.ico") {
    join("static");
    join(relative);
  } else if (relative.starts_with("static/") || relative.starts_with("files/")) {
    join(relative);
  } else {
    join("html");
    join(relative);
  }
  return path;
}

// A limit of 0 is raised to 1, so insert never evicts from an empty list.
ResolvedPathCache::ResolvedPathCache(size_t max_entries)
    : max_entries_(std::max<size_t>(max_entries, 1)) {}

std::optional<std::string> ResolvedPathCache::find(const std::string& candidate) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = entries_.find(candidate);
  if (it == entries_.end()) return std::nullopt;
  return it->second.canonical;
}

bool ResolvedPathCache::still_exists(const std::string& candidate, const std::string& canonical) {
  // The existence check is a system call: made under the lock, it would
  // queue every worker serving a static file behind it.
  std::error_code error;
  // An error from exists counts as absent, which drops the entry and forces a fresh resolution.
  if (fs::exists(canonical, error)) return true;
  std::lock_guard<std::mutex> lock(mu_);
  // Meanwhile another worker may have resolved the path anew.
  if (const auto it = entries_.find(candidate);
      it != entries_.end() && it->second.canonical == canonical) {
    oldest_first_.erase(it->second.age);
    entries_.erase(it);
  }
  return false;
}

void ResolvedPathCache::insert(const std::string& candidate, const std::string& canonical) {
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated key updates its canonical text but keeps its age, so eviction follows insertion
  // order; find never refreshes an entry's age.
  if (const auto it = entries_.find(candidate); it != entries_.end()) {
    it->second.canonical = canonical;  // a second resolution of the same path
    return;
  }
  // At the limit the oldest key is evicted: with a limit of 2 and keys A and B, inserting C drops
  // A.
  if (entries_.size() == max_entries_) {
    entries_.erase(oldest_first_.front());
    oldest_first_.pop_front();
  }
  oldest_first_.push_back(candidate);
  entries_.emplace(candidate, Entry{canonical, std::prev(oldest_first_.end())});
}

size_t ResolvedPathCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

ResolvedPathCache& resolved_path_cache() {
  static ResolvedPathCache* cache = new ResolvedPathCache();  // lives until process end
  return *cache;
}

namespace {

// Steps past the cache: canonicalise, check the tree, remember.
Result<std::string> resolve_uncached(const std::string& key, std::string_view base_path,
                                     ResolvedPathCache& cache) {
  std::error_code error;
  // Any failure to canonicalise, for example a missing file, gives the same refusal as a path
  // outside the base.
  const fs::path canonical_base = fs::canonical(fs::path(base_path), error);
  if (error) return refusal(PATH_INVALID_FILE_LOCATION);
  const fs::path canonical = fs::canonical(fs::path(key), error);
  if (error) return refusal(PATH_INVALID_FILE_LOCATION);
  // Symlinks are resolved in canonical paths, so a link inside the tree that points outside the
  // base is refused here.
  if (!is_within(canonical, canonical_base)) return refusal(PATH_INVALID_FILE_LOCATION);
  std::string text = canonical.string();
  cache.insert(key, text);
  return text;
}

}  // namespace

Result<StaticPath> find_static_path(std::string_view request_path, std::string_view base_path,
                                    ResolvedPathCache& cache) {
  Result<std::string> relative = normalize_relative_path(percent_decode_path(request_path));
  if (!relative.is_ok()) return relative.status();
  // Built from valid UTF-8 pieces, so the text form is lossless.
  std::string key = static_candidate(relative.value(), base_path);
  if (std::optional<std::string> cached = cache.find(key)) {
    // The true flag marks the hit as unchecked, because the cached file may have been removed
    // since it was cached.
    return StaticPath{std::move(*cached), std::move(key), true};
  }
  Result<std::string> canonical = resolve_uncached(key, base_path, cache);
  if (!canonical.is_ok()) return canonical.status();
  return StaticPath{std::move(canonical).value(), std::move(key), false};
}

Result<std::string> confirm_static_path(const StaticPath& found, std::string_view base_path,
                                        ResolvedPathCache& cache) {
  // A fresh resolution is returned as found. A hit is returned only while its file still exists;
  // otherwise the key is resolved again and cached again.
  if (!found.unchecked || cache.still_exists(found.key, found.canonical)) return found.canonical;
  return resolve_uncached(found.key, base_path, cache);
}

Result<fs::path> resolve_static_path(std::string_view request_path, std::string_view base_path,
                                     ResolvedPathCache& cache) {
  Result<StaticPath> found = find_static_path(request_path, base_path, cache);
  if (!found.is_ok()) return found.status();
  Result<std::string> canonical = confirm_static_path(found.value(), base_path, cache);
  if (!canonical.is_ok()) return canonical.status();
  return fs::path(canonical.value());
}

Result<fs::path> resolve_static_path(std::string_view request_path, std::string_view base_path) {
  return resolve_static_path(request_path, base_path, resolved_path_cache());
}

}  // namespace larkspire
