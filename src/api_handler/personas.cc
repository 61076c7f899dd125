/*
 * Loads persona texts from a directory into a mutex-guarded registry keyed by agent id, and
 * answers lookups from it. load_personas maps each file name to an id with persona_agent_of, reads
 * the file, and stores its text. find and size take the same mutex, so they wait while a load
 * runs. load_startup_personas creates the directory and loads it into the process-wide registry.
 */
#include "api_handler/personas.h"

#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "utils/ascii.h"
#include "utils/file_io.h"
#include "utils/process_state.h"
#include "utils/utf8.h"

namespace larkspire {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view AGENT_MARK = "-agent_";
constexpr uint64_t MIN_AGENT_ID = 1;
constexpr uint64_t MAX_AGENT_ID = 4095;

// The text of a persona file, when it is a regular file of UTF-8 text that
// is not blank. A FIFO or device is refused without blocking.
std::optional<std::string> read_persona_text(const std::string& path) {
  Result<File> file = open_file(path, OpenMode::kReadRegular);
  if (!file) return std::nullopt;
  Result<std::string> text = file->read_to_end();
  if (!text || !is_valid_utf8(*text) || trim_whitespace(*text).empty()) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> PersonaRegistry::find(uint32_t agent_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = texts_.find(agent_id);
  if (it == texts_.end()) return std::nullopt;
  // A copy is returned, so the caller holds nothing that lives past the lock.
  return it->second;
}

size_t PersonaRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return texts_.size();
}

PersonaRegistry& persona_registry() {
  // Never freed: detached workers read it until the process ends.
  static auto* registry = new PersonaRegistry();
  return *registry;
}

std::optional<uint32_t> persona_agent_of(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  // A dot at position 0 rejects a name such as ".txt", whose stem would be empty.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (!equals_ignoring_ascii_case(file_name.substr(dot + 1), "txt")) return std::nullopt;
  const std::string_view stem = file_name.substr(0, dot);
  if (!is_valid_utf8(stem)) return std::nullopt;
  // The last mark counts: for "scout-agent_x-agent_7.txt" the text after it is "7", giving id 7.
  const size_t mark = stem.rfind(AGENT_MARK);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> id = parse_unsigned_decimal(stem.substr(mark + AGENT_MARK.size()),
                                                            std::numeric_limits<uint32_t>::max());
  // The id must lie in 1..4095, so "bob-agent_0.txt" and "bob-agent_4096.txt" are ignored.
  if (!id || *id < MIN_AGENT_ID || *id > MAX_AGENT_ID) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

uint64_t load_personas(PersonaRegistry& registry, const std::string& dir) {
  std::lock_guard<std::mutex> lock(registry.mu_);
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) {
    // A directory that cannot be opened counts as one failure.
    report_startup_error();
    return 1;
  }
  uint64_t counted = 0;
  std::unordered_set<uint32_t> claimed;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path& path = entries->path();
    const std::optional<uint32_t> agent = persona_agent_of(path.filename().native());
    if (!agent) continue;
    // The id is claimed even when its file later proves unreadable, so any further file for that
    // id is counted as a failure and skipped. Which file comes first follows the directory
    // listing's order.
    if (!claimed.insert(*agent).second) {
      report_startup_error();
      ++counted;
      continue;
    }
    std::optional<std::string> text = read_persona_text(path.native());
    // texts_ is not cleared first, so ids from an earlier load stay. A blank, non-UTF-8 or
    // unreadable file adds nothing and is not counted.
    if (text) registry.texts_[*agent] = std::move(*text);
  }
  // A listing that broke off part-way leaves the files after the break unread.
  if (error) {
    report_startup_error();
    ++counted;
  }
  return counted;
}

void load_startup_personas() {
  std::error_code error;
  fs::create_directories(PERSONAS_DIR, error);
  if (error) {
    report_startup_error();
    return;
  }
  // Any counted failure adds one more report after those made inside load_personas.
  if (load_personas(persona_registry(), PERSONAS_DIR) > 0) report_startup_error();
}

}  // namespace larkspire
