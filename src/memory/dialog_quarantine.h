// Setting aside dialog files that the model cannot narrate.
//
// The consolidation cycle reports every failed narration of a dialog file
// here. The first two failures of a path only count; the third renames the
// file within its directory to its set-aside name, which every reader
// skips, and forgets the file's dialog index entries. Counts live in memory
// only: after a restart a file gets three fresh attempts.
//
// Thread safety: the counts have their own mutex, held only while a count
// changes, never across the rename or across the dialog index's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dialog_tracker/dialog_index.h"

namespace larkspire {

// Failures after which a file is moved aside.
inline constexpr uint32_t NARRATION_FAILURE_LIMIT = 3;
// Appended to a name without ".json".
inline constexpr std::string_view SET_ASIDE_SUFFIX = "-error";

// The name a file named `file_name` (a last path component) is set aside
// under: with ".json" in it, the text before the first ".json" followed by
// "-error.json" ("1a2b-agent_1.json" -> "1a2b-agent_1-error.json"); without,
// the name followed by "-error" ("notes" -> "notes-error").
std::string set_aside_name(std::string_view file_name);

// NARRATION_FAILURES: failure counts by dialog file path. Two paths are the
// same key when their components are equal ("./a//b" and "./a/b").
class NarrationFailures {
 public:
  NarrationFailures() = default;
  NarrationFailures(const NarrationFailures&) = delete;
  NarrationFailures& operator=(const NarrationFailures&) = delete;

  // Counts one failed narration of the file at `path`. On the third (or any
  // later) failure moves it to set_aside_name(its name) in the same
  // directory, replacing a file of that name, forgets `path` in `index` and
  // drops the count; returns true then. False when the file stays: fewer
  // than three failures, a path without a last component or whose last
  // component is not UTF-8, or a failed rename (the count stays, so the next
  // failure tries again).
  bool quarantine_failure(const std::string& path, DialogIndex& index);

  // The current count of `path`; 0 when it has none.
  uint32_t count(const std::string& path) const;

 private:
  mutable std::mutex mu_;  // guards counts_
  std::map<std::filesystem::path, uint32_t> counts_;
};

// The process-wide counts, created on first use.
NarrationFailures& narration_failures();

// quarantine_failure on the process-wide counts and dialog index. Called by
// the consolidation cycle after each narration failure of a dialog file.
bool quarantine_failure(const std::string& path);

}  // namespace larkspire
