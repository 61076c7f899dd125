// The write-ahead log of a store (wal.log, habits_wal.log): the records the
// writer is about to append to the record file, in the same bytes, with no
// header. A record reaches the log, flushed to stable storage, before it is
// written to the record file; the log is emptied only when the writer has
// compared its records with the record file, at its next start or when it
// stops.
//
// Owned by the store's writer thread; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "memory/record_file.h"
#include "utils/file_io.h"
#include "utils/result.h"

namespace larkspire {

class WriteAheadLog {
 public:
  const std::string& path() const { return path_; }

  // Appends one record at the end of the log and flushes the log to stable
  // storage. On failure the log is cut back to its old end, so that a
  // refused record is not replayed later; when that cut or the flush failed,
  // the result says that the log's state is no longer known.
  AppendResult append_synced(std::string_view record);
  // The whole log.
  Result<std::string> read_all() const;
  // Keeps the first `length` bytes, flushed.
  Status cut_to(uint64_t length);
  // Length 0, flushed; the next record is written at position 0.
  Status clear() { return cut_to(0); }
  Status close() { return file_.close(); }

 private:
  friend Result<WriteAheadLog> open_wal(const std::string& path);
  WriteAheadLog(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  File file_;
};

// Opens (creating if missing) the log for reading and writing. Fails with
// "WAL: cannot open " + path + ": " + the system error.
Result<WriteAheadLog> open_wal(const std::string& path);

}  // namespace larkspire
