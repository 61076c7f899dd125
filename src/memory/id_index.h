// The ID index of a record file: which record ids the store holds and where.
// The file beside the record file (main.db -> main.idx, habits.db ->
// habits.idx) is a sequence of 16-byte entries, no header: u64 id, u64 byte
// position of the record, both little-endian. An entry with id 0 is ignored.
//
// Only the store's writer thread owns an IdIndex; it needs no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/file_io.h"
#include "utils/result.h"

namespace larkspire {

inline constexpr size_t ID_INDEX_ENTRY_SIZE = 16;

struct IdIndex {
  std::unordered_map<uint64_t, uint64_t> positions;  // id -> position in the record file
  File file;                                         // the ID index file, read and write
};

// The record file's path with its extension replaced by "idx" (added after a
// dot when the file name has none).
std::string id_index_path(const std::string& record_file_path);

// Opens (creating if missing) the ID index file of `record_file_path` and
// loads its entries; a later entry for an id replaces an earlier one. A file
// whose size is 0 or not a multiple of 16, or that cannot be read, gives an
// empty map and stays as it is. Fails only when the file cannot be opened:
// "Не удалось открыть файл индекса ID: " and the system error.
Result<IdIndex> open_id_index(const std::string& record_file_path);

// Replaces the map with a scan of the record file's bytes: from position 0,
// every place holding `magic` and at least the 17-byte record prefix enters
// its id, and the scan jumps by the record's stated length; it stops at
// another magic, a short prefix or a length of 0. Neither version nor CRC is
// checked. Then rewrites the file with the entries sorted by id and flushes
// it; failures of that rewrite are ignored, the map is complete either way.
void rebuild_id_index(IdIndex& index, std::string_view record_file_bytes, uint32_t magic);

bool id_index_contains(const IdIndex& index, uint64_t id);

// For a new id: appends its entry, flushes it to stable storage, and only
// then enters it in the map; on an I/O error the map stays unchanged. An id
// already in the map only has its position changed; the file is untouched.
Status id_index_insert(IdIndex& index, uint64_t id, uint64_t position);

}  // namespace larkspire
