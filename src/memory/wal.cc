/*
 * Wraps the store's write-ahead log file. open_wal opens it for reading and writing, append_synced
 * appends one record and flushes it, read_all reads from offset zero, and cut_to truncates and
 * then flushes.
 */
#include "memory/wal.h"

#include <utility>

namespace larkspire {

Result<WriteAheadLog> open_wal(const std::string& path) {
  Result<File> file = open_file(path, OpenMode::kReadWrite);
  if (!file) return Error{"WAL: cannot open " + path + ": " + file.error()};
  return WriteAheadLog(path, std::move(*file));
}

AppendResult WriteAheadLog::append_synced(std::string_view record) {
  AppendResult appended = append_record(file_, record);
  if (!appended.status) return appended;
  if (Status synced = file_.sync_data(); !synced) {
    (void)file_.truncate(appended.offset);
    // The truncate result is ignored: after a failed flush the third field is always true, which
    // marks the log's state as unknown.
    return {Status::error("flush failed: " + synced.message()), 0, true};
  }
  return appended;
}

Result<std::string> WriteAheadLog::read_all() const {
  return file_.read_to_end(0);
}

Status WriteAheadLog::cut_to(uint64_t length) {
  if (Status cut = file_.truncate(length); !cut) return cut;
  return file_.sync_data();
}

}  // namespace larkspire
