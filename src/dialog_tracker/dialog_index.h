// DialogIndex: which dialog file holds which conversation.
//
// The key is (dialog hash, agent id); the value names the file and repeats
// its turn count and created_at. A recorded file is kept under the hash of
// its whole content (dialog_hash of every message), so the next request of
// the same conversation, whose messages without the newest one hash to that
// value, finds it. Normally each path is held by at most one entry; every
// operation below keeps it so.
//
// The index lives in memory only and is rebuilt from the files at start-up
// (load_dialog_index), so a restart loses nothing that reached disk.
//
// Thread safety: every method takes the index's one mutex for its whole
// run and releases it before returning; no other lock is ever taken while it
// is held. resolve_dialog_path holds it across its checks on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json_parser/json_value.h"
#include "utils/result.h"

namespace larkspire {

struct DialogIndexEntry {
  std::string path;  // the dialog file: the index's directory text, "/", file name
  uint64_t turn_count = 0;
  uint64_t created_at = 0;  // Unix seconds
  uint32_t agent_id = 0;    // the agent id of the key
};

class DialogIndex {
 public:
  // `directory` is the text every path of this index starts with
  // (DIALOGS_DIR for the process-wide index).
  explicit DialogIndex(std::string directory);
  DialogIndex(const DialogIndex&) = delete;
  DialogIndex& operator=(const DialogIndex&) = delete;

  const std::string& directory() const { return directory_; }

  // Rebuilds the entries from the files in the directory: every dialog file
  // (is_dialog_file_name) that parses to an Object with a non-empty
  // "messages" Array is put under (dialog_hash of its messages, agent id of
  // its name), with created_at from its "created_at" member when that is a
  // non-negative Integer, else its modification time (the current time when
  // that lies before 1970). Unreadable and malformed files stay where they
  // are, unindexed. A missing directory leaves the index as it is; one that
  // cannot be listed is reported with report_startup_error. Also removes the
  // temporary files an interrupted write left behind (no writer runs yet at
  // start-up).
  void load_dialog_index();

  // The file for the conversation in `messages` (a request's messages,
  // without the answer). Looks up the hash of the messages without the
  // newest non-assistant one (n = 0: hash 0; n = 1: that message's hash):
  // an entry whose file exists gives its path, unless it is a new file still
  // being written for another request. An entry whose file is gone is
  // forgotten (every entry of that path). Otherwise a new file is named
  // after that lookup hash; when that name is taken (a file of that name
  // exists on disk, from another conversation that began the same way, or is
  // being written as a new file for another request), the name comes from
  // the hash of all the non-assistant messages instead, and when that is
  // taken too, from the next hash value whose name is free. The new path is
  // entered under (the hash in its name, agent_id) with turn count 0 and
  // created_at now, and counts as being written until register_dialog or
  // abandon_new_file is called for it. Never fails.
  std::string resolve_dialog_path(std::span<const JsonValue> messages, uint32_t agent_id);

  // created_at of the entry whose path equals `path` component by
  // component; absent when no entry holds it.
  std::optional<uint64_t> dialog_created_at(const std::string& path) const;

  // Re-keys the file at `path` after a write: removes the entries of `path`
  // (component comparison) and puts it under (dialog_hash of all of
  // `messages`, agent id from the file name). When another path holds that
  // key already, nothing is put and the result is "Hash conflict: <hash in
  // lowercase hex> already mapped to <that path>".
  // Ends the path's time as a new file being written either way.
  Status register_dialog(std::span<const JsonValue> messages, const std::string& path,
                         uint64_t turn_count, uint64_t created_at);

  // The write of a path resolve_dialog_path named anew failed: its name is
  // free again (its entry stays until a lookup finds the file missing).
  void abandon_new_file(const std::string& path);

  // Inserts `entry` under (hash, agent_id), replacing an entry of that key.
  void put_dialog_entry(uint64_t hash, uint32_t agent_id, DialogIndexEntry entry);

  // Removes every entry whose path equals `path` byte for byte. Callers
  // moving or deleting a file pass the path as they listed it:
  // the directory text, "/", the file name.
  void forget_dialog_path(std::string_view path);

  // Inspection, for tests and diagnostics.
  std::optional<DialogIndexEntry> find(uint64_t hash, uint32_t agent_id) const;
  size_t size() const;

 private:
  struct Key {
    uint64_t hash;
    uint32_t agent_id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHasher {
    size_t operator()(const Key& key) const;
  };

  // REQUIRES: mu_ held.
  void forget_equivalent_paths_locked(const std::string& path);
  // REQUIRES: mu_ held.
  bool name_taken_locked(const std::string& path) const;

  const std::string directory_;
  mutable std::mutex mu_;  // guards entries_ and new_files_in_flight_
  std::unordered_map<Key, DialogIndexEntry, KeyHasher> entries_;
  // Paths named anew by resolve_dialog_path whose first write has not ended:
  // the file may not exist yet, but the name is not free.
  std::unordered_set<std::string> new_files_in_flight_;
};

// The process-wide index of DIALOGS_DIR, created empty on first use.
DialogIndex& dialog_index();

// The operations other subsystems call, on the process-wide index.
// Start-up, once, before the HTTP workers start.
void load_dialog_index();
// The input loader's chunks.
void put_dialog_entry(uint64_t hash, uint32_t agent_id, DialogIndexEntry entry);
// A file that left DIALOGS_DIR (archived, deleted or set aside).
void forget_dialog_path(std::string_view path);

}  // namespace larkspire
