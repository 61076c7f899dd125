// Record files (main.db, habits.db) and their write-ahead logs as sequences
// of self-delimiting records: appending without leaving partial records
// behind, reading one record by location, and finding a torn final record.
// The helpers know records only through a StoreFormat, so both stores share
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/file_io.h"
#include "utils/result.h"

namespace larkspire {

// Identity and length of one complete, intact record.
struct RecordSpan {
  uint64_t id = 0;
  uint32_t length = 0;
};

// What the code shared by both stores needs to know of a record format.
struct StoreFormat {
  uint32_t magic = 0;
  uint8_t version = 0;
  size_t header_size = 0;
  // The format's own parser: the record at `pos` if it is complete and
  // intact, nothing otherwise.
  std::optional<RecordSpan> (*parse)(std::string_view bytes, size_t pos) = nullptr;
  // A record that `parse` accepted at the start of `record`, parsed and
  // serialised again: the bytes of what a reader sees in it (values out of
  // range, texts that are not UTF-8 and unread bytes come out as the parser
  // reads them), with length and CRC computed anew. Empty when that cannot
  // be written.
  std::string (*rewrite)(std::string_view record) = nullptr;
};

// What became of one append.
struct AppendResult {
  Status status;
  uint64_t offset = 0;  // where the bytes begin; meaningful when status is ok
  // On failure: what the file holds is no longer known. A partial record
  // could not be cut off again (later appends would land behind it, where
  // no scan reaches them), or a flush failed (the system may have dropped
  // the data it could not write, and a later flush may report success).
  bool state_unknown = false;
};

// Writes `bytes` at the end of `file`, without flushing, and says where they
// begin. When the write fails, the file is cut back to its old end, so that
// no partial record stays in front of the records appended later.
AppendResult append_record(File& file, std::string_view bytes);

// How many leading bytes of a record file to keep. All of them when the file
// is a sequence of complete records. Otherwise, when what follows the last
// complete record begins like a record of this format and holds no complete
// record anywhere (a final record cut short or damaged, whatever its length
// field says), or is only zero bytes (what a crash can leave when a file's
// new length reached the disk before its data), the end of that last
// complete record. A complete record anywhere after the damage means damage
// in the middle of the file: everything is kept, as is a tail of another
// magic or version.
size_t length_without_torn_tail(std::string_view bytes, const StoreFormat& format);

// Exactly `size` bytes at `offset`; fails for a size of 0, which marks a
// record whose location is not known yet.
Result<std::string> read_record_bytes(const File& file, uint64_t offset, uint64_t size);

}  // namespace larkspire
