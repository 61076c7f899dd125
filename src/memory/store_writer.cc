#include "memory/store_writer.h"

#include <cstdio>

namespace larkspire {

Result<StoreWriter> StoreWriter::open(const StoreFormat& format, const std::string& db_path,
                                      const std::string& wal_path, DbOpenError db_open_error) {
  Result<File> db = open_file(db_path, OpenMode::kWrite);
  if (!db) return Error{db_open_error(db_path, db.error())};
  Result<WriteAheadLog> wal = open_wal(wal_path);
  if (!wal) return Error{wal.error()};
  Result<IdIndex> ids = open_id_index(db_path);
  if (!ids) return Error{ids.error()};
  // Any of the three may have just been created; their names must survive a
  // power loss as much as their content.
  (void)sync_directory(parent_directory(db_path));
  if (parent_directory(wal_path) != parent_directory(db_path)) {
    (void)sync_directory(parent_directory(wal_path));
  }

  StoreWriter writer(format, db_path, std::move(*db), std::move(*wal), std::move(*ids));
  // A file that cannot be read counts as empty: nothing to cut, nothing known.
  Result<std::string> read = read_whole_file(db_path);
  std::string content = read ? std::move(*read) : std::string();

  // A crash in the middle of an append leaves a partial record at the end.
  // Left there, the rebuild below would enter its id, the replay would then
  // skip the complete copy in the log, and every record appended after it
  // would be unreadable to a scan. Cut it off; the replay restores it.
  const size_t intact = length_without_torn_tail(content, format);
  if (intact < content.size()) {
    Status cut = writer.db_.truncate(intact);
    if (cut) {
      content.resize(intact);
      cut = writer.db_.sync_data();
    }
    if (!cut) writer.stop_accepting(db_path, "cutting the torn end off failed: " + cut.message());
  }
  rebuild_id_index(writer.ids_, content, format.magic);
  return writer;
}

void StoreWriter::replay(const Sender<StoreAck>& acks) {
  // A record file whose end is not known must not receive records: they
  // could land behind a partial one. The log keeps them for the next start.
  if (!accepting_) return;
  Result<std::string> log = wal_.read_all();
  // A log that cannot be read may hold the only copy of a record.
  if (!log) log_still_needed_ = true;
  if (log && !log->empty()) {
    const std::string_view bytes = *log;
    size_t pos = 0;
    while (pos < bytes.size()) {
      const std::optional<RecordSpan> span = format_.parse(bytes, pos);
      if (!span) break;  // the rest of the log is discarded with it
      const std::string_view record = bytes.substr(pos, span->length);
      pos += span->length;
      if (id_index_contains(ids_, span->id)) continue;
      // Stored as a reader of the log sees it, as if it were sent now.
      const std::string rewritten = format_.rewrite(record);
      if (rewritten.empty()) {
        acks.send({span->id, 0, 0, false});
        continue;
      }
      acks.send(append_logged(span->id, rewritten));
      if (!accepting_) return;
    }
    // A log that outlives this run grows at its end. What no replay can get
    // past (a record torn by a crash while it was logged) must not stay in
    // front of the records logged from now on.
    if (log_still_needed_ && pos < bytes.size()) (void)wal_.cut_to(pos);
  }
  // Emptying the log is what makes the next record start at position 0; it
  // waits while the log holds the only durable copy of a record.
  if (!log_still_needed_) (void)wal_.clear();
}

bool StoreWriter::accepts(uint64_t id) const {
  return accepting_ && id != 0 && !id_index_contains(ids_, id);
}

StoreAck StoreWriter::store(uint64_t id, std::string_view bytes) {
  const StoreAck refused{id, 0, 0, false};
  if (!accepting_ || bytes.empty()) return refused;
  const AppendResult logged = wal_.append_synced(bytes);
  if (!logged.status) {
    // A log whose state is unknown may hold the refused record (a later
    // start would replay it) or a partial one that hides the next.
    if (logged.state_unknown) stop_accepting(wal_.path(), logged.status.message());
    return refused;
  }
  return append_logged(id, bytes);
}

StoreAck StoreWriter::append_logged(uint64_t id, std::string_view bytes) {
  const AppendResult stored = append_record(db_, bytes);
  if (!stored.status) {
    // The log holds the record; the next start appends it.
    log_still_needed_ = true;
    if (stored.state_unknown) stop_accepting(db_path_, stored.status.message());
    return {id, 0, 0, false};
  }
  // The record is durable in the log already, so it is acknowledged even
  // when this flush fails; the log then has to outlive the run.
  if (Status synced = db_.sync_data(); !synced) {
    stop_accepting(db_path_, "flush failed: " + synced.message());
  }
  (void)id_index_insert(ids_, id, stored.offset);
  return {id, stored.offset, bytes.size(), true};
}

void StoreWriter::stop_accepting(const std::string& file, const std::string& what_failed) {
  log_still_needed_ = true;
  if (!accepting_) return;
  accepting_ = false;
  std::fprintf(stderr, "Store %s refuses every record until the next start: %s: %s\n",
               db_path_.c_str(), file.c_str(), what_failed.c_str());
  std::fflush(stderr);
}

void StoreWriter::stop() {
  if (!db_.sync_data()) log_still_needed_ = true;
  if (!log_still_needed_) (void)wal_.clear();
  (void)ids_.file.sync_data();
  (void)db_.close();
  (void)wal_.close();
  (void)ids_.file.close();
}

}  // namespace larkspire
