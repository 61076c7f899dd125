#include "dialog_tracker/dialog_index.h"

#include <charconv>
#include <filesystem>

#include "dialog_tracker/dialog_format.h"
#include "json_parser/json_parser.h"
#include "utils/file_io.h"
#include "utils/process_state.h"
#include "utils/time_fmt.h"

namespace larkspire {

namespace {

// Paths compared element by element: "./a//b.json" and "./a/b.json" are the
// same file name.
bool same_path(const std::string& a, const std::string& b) {
  return std::filesystem::path(a) == std::filesystem::path(b);
}

std::string lowercase_hex(uint64_t value) {
  char hex[16];
  return std::string(hex, std::to_chars(hex, hex + sizeof hex, value, 16).ptr);
}

// The hash a request's file is looked up by: that of its non-assistant
// messages without the newest one, which a continued conversation has just
// added. A single message is its own prefix; no message at all gives 0.
uint64_t lookup_hash(std::span<const JsonValue> messages) {
  size_t kept = 0;
  size_t newest = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (is_assistant_message(messages[i])) continue;
    ++kept;
    newest = i;
  }
  if (kept == 0) return 0;
  if (kept == 1) return dialog_hash(messages);
  return dialog_hash(messages.first(newest));
}

// created_at of a file found at start-up: its own member when usable, else
// its modification time, else now.
uint64_t loaded_created_at(const JsonValue& dialog, const std::string& path) {
  const JsonValue* created = dialog.get("created_at");
  if (created != nullptr && created->is_integer() && created->integer_payload() >= 0) {
    return static_cast<uint64_t>(created->integer_payload());
  }
  Result<FileMetadata> metadata = file_metadata(path);
  if (metadata.is_ok() && metadata->modified_unix_seconds >= 0) {
    return static_cast<uint64_t>(metadata->modified_unix_seconds);
  }
  return wall_clock_unix_seconds();
}

}  // namespace

size_t DialogIndex::KeyHasher::operator()(const Key& key) const {
  // The dialog hash is already well mixed; fold the agent id in.
  return static_cast<size_t>(key.hash ^ (uint64_t{key.agent_id} * FNV1A_64_PRIME));
}

DialogIndex::DialogIndex(std::string directory) : directory_(std::move(directory)) {}

void DialogIndex::load_dialog_index() {
  if (!path_exists(directory_)) return;
  Result<std::vector<std::string>> names = list_directory(directory_);
  if (!names) {
    report_startup_error();
    return;
  }
  for (const std::string& name : *names) {
    const std::string path = directory_ + "/" + name;
    if (is_replace_temp_name(name)) {
      // A write cut off by a crash; the file it was to replace is intact.
      (void)remove_file(path);
      continue;
    }
    if (!is_dialog_file_name(name)) continue;
    const uint32_t agent_id = agent_id_from_file_name(name);
    // Regular files only: opening a FIFO of that name must not block.
    Result<File> file = open_file(path, OpenMode::kReadRegular);
    if (!file) continue;
    Result<std::string> text = file->read_to_end();
    if (!text) continue;
    JsonParseResult dialog = json_parser::parse(*text);
    if (!dialog || !dialog.value().is_object()) continue;
    const JsonValue* messages = dialog.value().get("messages");
    if (messages == nullptr || !messages->is_array() || messages->size() == 0) continue;
    const uint64_t hash = dialog_hash(messages->elements());
    DialogIndexEntry entry{path, messages->size() / 2, loaded_created_at(dialog.value(), path),
                           agent_id};
    std::lock_guard<std::mutex> lock(mu_);
    entries_.insert_or_assign(Key{hash, agent_id}, std::move(entry));
  }
}

std::string DialogIndex::resolve_dialog_path(std::span<const JsonValue> messages,
                                             uint32_t agent_id) {
  const uint64_t lookup = lookup_hash(messages);
  std::lock_guard<std::mutex> lock(mu_);
  auto found = entries_.find(Key{lookup, agent_id});
  // A new file that another request is still writing belongs to another
  // conversation that began the same way, whether or not it is on disk yet.
  if (found != entries_.end() && !new_files_in_flight_.contains(found->second.path)) {
    const std::string path = found->second.path;
    if (path_exists(path)) return path;
    forget_equivalent_paths_locked(path);  // the file is gone
  }

  uint64_t hash = lookup;
  std::string path = dialog_file_path(directory_, hash, agent_id);
  if (name_taken_locked(path)) {
    // The name belongs to another conversation: name this one after all of
    // its messages, stepping on to the next value while that is taken too.
    // Only as many names as exist can be taken, so this ends.
    hash = dialog_hash(messages);
    path = dialog_file_path(directory_, hash, agent_id);
    while (name_taken_locked(path)) path = dialog_file_path(directory_, ++hash, agent_id);
  }
  entries_.insert_or_assign(Key{hash, agent_id},
                            DialogIndexEntry{path, 0, wall_clock_unix_seconds(), agent_id});
  new_files_in_flight_.insert(path);
  return path;
}

std::optional<uint64_t> DialogIndex::dialog_created_at(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, entry] : entries_) {
    if (same_path(entry.path, path)) return entry.created_at;
  }
  return std::nullopt;
}

Status DialogIndex::register_dialog(std::span<const JsonValue> messages, const std::string& path,
                                    uint64_t turn_count, uint64_t created_at) {
  const Key key{dialog_hash(messages), agent_id_from_file_name(path)};
  std::lock_guard<std::mutex> lock(mu_);
  new_files_in_flight_.erase(path);
  forget_equivalent_paths_locked(path);
  auto existing = entries_.find(key);
  if (existing != entries_.end() && !same_path(existing->second.path, path)) {
    return Status::error("Hash conflict: " + lowercase_hex(key.hash) + " already mapped to " +
                         existing->second.path);
  }
  entries_.insert_or_assign(key, DialogIndexEntry{path, turn_count, created_at, key.agent_id});
  return Status::ok();
}

void DialogIndex::abandon_new_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  new_files_in_flight_.erase(path);
}

void DialogIndex::put_dialog_entry(uint64_t hash, uint32_t agent_id, DialogIndexEntry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.insert_or_assign(Key{hash, agent_id}, std::move(entry));
}

void DialogIndex::forget_dialog_path(std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(entries_, [&](const auto& item) { return item.second.path == path; });
}

std::optional<DialogIndexEntry> DialogIndex::find(uint64_t hash, uint32_t agent_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = entries_.find(Key{hash, agent_id});
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

size_t DialogIndex::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void DialogIndex::forget_equivalent_paths_locked(const std::string& path) {
  std::erase_if(entries_, [&](const auto& item) { return same_path(item.second.path, path); });
}

bool DialogIndex::name_taken_locked(const std::string& path) const {
  return new_files_in_flight_.contains(path) || path_exists(path);
}

DialogIndex& dialog_index() {
  // Never destroyed: worker threads may still record while the process ends.
  static DialogIndex* const index = new DialogIndex(std::string(DIALOGS_DIR));
  return *index;
}

void load_dialog_index() {
  dialog_index().load_dialog_index();
}

void put_dialog_entry(uint64_t hash, uint32_t agent_id, DialogIndexEntry entry) {
  dialog_index().put_dialog_entry(hash, agent_id, std::move(entry));
}

void forget_dialog_path(std::string_view path) {
  dialog_index().forget_dialog_path(path);
}

}  // namespace larkspire
