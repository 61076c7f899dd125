#include "memory/wal.h"

#include <utility>

namespace larkspire {

Result<WriteAheadLog> open_wal(const std::string& path) {
  Result<File> file = open_file(path, OpenMode::kReadWrite);
  if (!file) return Error{"WAL: cannot open " + path + ": " + file.error()};
  return WriteAheadLog(path, std::move(*file));
}

Status WriteAheadLog::append_synced(std::string_view record) {
  Result<uint64_t> end = file_.size();
  if (!end) return end.status();
  Status done = file_.write_all_at(*end, record);
  if (done) done = file_.sync_data();
  if (!done) (void)file_.truncate(*end);
  return done;
}

Result<std::string> WriteAheadLog::read_all() const {
  return file_.read_to_end(0);
}

Status WriteAheadLog::cut_to(uint64_t length) {
  if (Status cut = file_.truncate(length); !cut) return cut;
  return file_.sync_data();
}

}  // namespace larkspire
