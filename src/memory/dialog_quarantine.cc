/*
 * Counts failed narrations per dialog file path and, once a path reaches NARRATION_FAILURE_LIMIT,
 * renames the file to its set-aside name and drops it from the dialog index. The count is raised
 * under mu_. The rename and the index update run outside that lock. The mutex is taken again only
 * to erase the count after a successful move, so the two locks are never held together.
 */
#include "memory/dialog_quarantine.h"

#include "dialog_tracker/dialog_format.h"
#include "utils/file_io.h"
#include "utils/utf8.h"

namespace larkspire {

std::string set_aside_name(std::string_view file_name) {
  // Only the first occurrence counts, and everything after it is replaced by the marker, so
  // "a.json.bak" becomes "a" followed by the marker.
  const size_t json = file_name.find(DIALOG_FILE_EXTENSION);
  if (json == std::string_view::npos) return std::string(file_name) + std::string(SET_ASIDE_SUFFIX);
  return std::string(file_name.substr(0, json)) + std::string(DIALOG_SET_ASIDE_MARKER);
}

bool NarrationFailures::quarantine_failure(const std::string& path, DialogIndex& index) {
  const std::filesystem::path key(path);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The count is raised before the comparison, so the third call reaches 3 and goes on to the
    // rename. After a failed rename, each later call exceeds the limit and tries again.
    if (++counts_[key] < NARRATION_FAILURE_LIMIT) return false;
  }
  const std::string file_name = key.filename().string();
  if (file_name.empty() || !is_valid_utf8(file_name)) return false;
  const std::string target = (key.parent_path() / set_aside_name(file_name)).string();
  // The count stays when the move fails, so the next failure tries again.
  if (!rename_file(path, target).is_ok()) return false;
  index.forget_dialog_path(path);
  std::lock_guard<std::mutex> lock(mu_);
  counts_.erase(key);
  return true;
}

uint32_t NarrationFailures::count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = counts_.find(std::filesystem::path(path));
  return found == counts_.end() ? 0 : found->second;
}

NarrationFailures& narration_failures() {
  // Never destroyed: the auto-scheduler may still run while the process ends.
  static NarrationFailures* const failures = new NarrationFailures();
  return *failures;
}

bool quarantine_failure(const std::string& path) {
  return narration_failures().quarantine_failure(path, dialog_index());
}

}  // namespace larkspire
