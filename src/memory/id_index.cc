/*
 * Keeps a record file's id-to-position map and its on-disk copy in step. open_id_index loads the
 * file, rebuild_id_index rescans the record bytes and rewrites the whole file sorted by id, and
 * id_index_insert appends one flushed entry per new id. Lookups read only the map; the file serves
 * to load it again.
 */
#include "memory/id_index.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "memory/record_prefix.h"
#include "utils/coding.h"

namespace larkspire {
namespace {

const uint8_t* bytes_at(std::string_view s, size_t pos) {
  return reinterpret_cast<const uint8_t*>(s.data()) + pos;
}

std::string encode_entry(uint64_t id, uint64_t position) {
  std::string entry;
  put_u64(&entry, id);
  put_u64(&entry, position);
  return entry;
}

}  // namespace

// For example, "habits.db" gives "habits.idx" and "/data/store" gives "/data/store.idx".
std::string id_index_path(const std::string& record_file_path) {
  return std::filesystem::path(record_file_path).replace_extension("idx").string();
}

Result<IdIndex> open_id_index(const std::string& record_file_path) {
  Result<File> file = open_file(id_index_path(record_file_path), OpenMode::kReadWrite);
  if (!file) return Error{"Не удалось открыть файл индекса ID: " + file.error()};
  IdIndex index;
  index.file = std::move(*file);

  Result<uint64_t> size = index.file.size();
  // A torn size, such as 40 bytes, would put every entry at a shifted offset, so nothing is
  // loaded. A failed size or read likewise returns the opened file with an empty map.
  if (!size || *size == 0 || *size % ID_INDEX_ENTRY_SIZE != 0) return index;
  Result<std::string> content = index.file.read_to_end(0);
  if (!content) return index;
  const std::string_view entries = *content;
  for (size_t at = 0; at + ID_INDEX_ENTRY_SIZE <= entries.size(); at += ID_INDEX_ENTRY_SIZE) {
    const uint64_t id = decode_u64(bytes_at(entries, at));
    if (id == 0) continue;
    index.positions[id] = decode_u64(bytes_at(entries, at + 8));
  }
  return index;
}

void rebuild_id_index(IdIndex& index, std::string_view bytes, uint32_t magic) {
  index.positions.clear();
  size_t pos = 0;
  // A jump is taken only when the length fits, so pos never passes the end and the subtraction
  // cannot wrap.
  while (bytes.size() - pos >= 4) {
    if (decode_u32(bytes_at(bytes, pos + record_prefix::MAGIC)) != magic) break;
    if (bytes.size() - pos < record_prefix::SIZE) break;
    // The id enters before the length is checked, so the last record reached counts even with a
    // bad length. A repeated id keeps its later position.
    index.positions[decode_u64(bytes_at(bytes, pos + record_prefix::ID))] = pos;
    const uint32_t length = decode_u32(bytes_at(bytes, pos + record_prefix::LENGTH));
    // A zero length would rescan the same position forever.
    if (length == 0) break;
    if (length > bytes.size() - pos) break;  // the next record would start past the end
    pos += length;
  }

  std::vector<std::pair<uint64_t, uint64_t>> sorted(index.positions.begin(), index.positions.end());
  std::sort(sorted.begin(), sorted.end());
  std::string content;
  content.reserve(sorted.size() * ID_INDEX_ENTRY_SIZE);
  for (const auto& [id, position] : sorted) content += encode_entry(id, position);
  // The map already holds everything; a file that fails to follow is only a
  // stale copy, rebuilt again at the next start.
  (void)index.file.truncate(0);
  (void)index.file.write_all_at(0, content);
  (void)index.file.sync_data();
}

bool id_index_contains(const IdIndex& index, uint64_t id) {
  return index.positions.contains(id);
}

Status id_index_insert(IdIndex& index, uint64_t id, uint64_t position) {
  if (const auto it = index.positions.find(id); it != index.positions.end()) {
    it->second = position;
    return Status::ok();
  }
  const std::string entry = encode_entry(id, position);
  Result<uint64_t> end = index.file.size();
  if (!end) return end.status();
  // An entry that reached the file only in part would shift every later
  // entry; cut it off again so the file stays a whole number of entries.
  if (Status written = index.file.write_all_at(*end, entry); !written) {
    (void)index.file.truncate(*end);
    return written;
  }
  // Because the map changes only after the flush, a failed write or sync leaves the id unknown,
  // and a later insert appends it again.
  if (Status flushed = index.file.sync_data(); !flushed) return flushed;
  index.positions[id] = position;
  return Status::ok();
}

}  // namespace larkspire
