// The single writer of a store: the one algorithm that both the memory store
// (main.db, wal.log, main.idx) and the habits store (habits.db,
// habits_wal.log, habits.idx) run, parameterised by the record format.
//
// At start the writer opens its three files, cuts a torn final record off
// the record file, rebuilds the ID index from the record file, moves every
// logged record that the record file lacks into it (parsed and serialised
// again) and empties the log. Then it serves store requests one at a time:
// log first, flushed to stable storage; then the record file, flushed; then
// the ID index; then the acknowledgement. A writer that failed to reach the
// log says so (negative acknowledgement) and never writes the record file.
//
// Once what stable storage holds is no longer known (a flush of the log or
// the record file failed, or a partial append could not be cut off again),
// the writer refuses every request until the next start, which repairs the
// store from the log; it says why once, on standard error.
//
// A StoreWriter is owned by its writer thread alone; it needs no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "memory/id_index.h"
#include "memory/record_file.h"
#include "memory/wal.h"
#include "utils/channel.h"
#include "utils/file_io.h"
#include "utils/result.h"
#include "utils/thread.h"

namespace larkspire {

// The answer to one store request (and to each record moved in by a replay).
struct StoreAck {
  uint64_t id = 0;
  uint64_t db_offset = 0;  // position in the record file; 0 on failure
  uint64_t db_size = 0;    // the record's total length; 0 on failure
  bool ok = false;         // the record is now in the record file
};

// The message with which a writer that cannot open its record file ends.
using DbOpenError = std::string (*)(const std::string& db_path, const std::string& cause);

class StoreWriter {
 public:
  // Opens the record file (for writing, created if missing), the log and the
  // ID index; cuts a torn final record off the record file; rebuilds the ID
  // index from the record file. Fails with the store's message when one of
  // the three files cannot be opened.
  static Result<StoreWriter> open(const StoreFormat& format, const std::string& db_path,
                                  const std::string& wal_path, DbOpenError db_open_error);

  // Appends every intact logged record (up to the first that does not parse)
  // whose id the ID index lacks, as the format serialises it again,
  // acknowledging each; then empties the log, unless a record could not be
  // appended or flushed, in which case the log is kept for the next start to
  // try again, cut back to its last intact record.
  void replay(const Sender<StoreAck>& acks);

  // Whether a request for `id` may be stored: the writer still accepts
  // records, and the id is neither 0 nor stored already.
  bool accepts(uint64_t id) const;

  // Stores one serialised record whose id `accepts` allowed. Empty bytes (a
  // record too large for its format) are refused.
  StoreAck store(uint64_t id, std::string_view bytes);

  // Flushes the record file and, once that has succeeded and every record of
  // the log is known to be in the record file, empties the log; flushes the
  // ID index; closes everything.
  void stop();

 private:
  StoreWriter(const StoreFormat& format, std::string db_path, File db, WriteAheadLog wal,
              IdIndex ids)
      : format_(format),
        db_path_(std::move(db_path)),
        db_(std::move(db)),
        wal_(std::move(wal)),
        ids_(std::move(ids)) {}

  // Appends a record that the log holds to the record file and flushes it.
  // Positive when the append succeeded, even if the flush failed: the log
  // holds the record durably either way.
  StoreAck append_logged(uint64_t id, std::string_view bytes);

  // From now on every request is refused and the log outlives the run.
  // Writes the reason (the file and what failed there) to standard error the
  // first time.
  void stop_accepting(const std::string& file, const std::string& what_failed);

  StoreFormat format_;
  std::string db_path_;
  File db_;
  WriteAheadLog wal_;
  IdIndex ids_;
  // Set when a logged record may be missing from the record file or not be
  // durable there; the log must then outlive this run.
  bool log_still_needed_ = false;
  bool accepting_ = true;
};

// What a store's writer thread needs to know about its records.
template <typename Record>
struct StoreWriterSetup {
  StoreFormat format;
  std::string db_path;
  std::string wal_path;
  DbOpenError db_open_error = nullptr;
  std::string (*serialize)(const Record&) = nullptr;  // empty when not representable
  uint64_t (*id_of)(const Record&) = nullptr;
  std::string thread_name;              // empty: unnamed
  const char* spawn_failure = nullptr;  // process ends with this when no thread can start
};

// A running writer: the ends of its two queues and its thread. Destroying it
// while it still owns the thread stops the writer (it stores what is queued)
// and waits for it.
template <typename Record>
struct StoreWriterThread {
  StoreWriterThread(Sender<Record> requests, Receiver<StoreAck> acks, Receiver<bool> ended,
                    std::thread thread)
      : requests(std::move(requests)),
        acks(std::move(acks)),
        ended(std::move(ended)),
        thread(std::move(thread)) {}
  StoreWriterThread(StoreWriterThread&&) = default;
  StoreWriterThread& operator=(StoreWriterThread&&) = delete;
  ~StoreWriterThread() {
    if (!thread.joinable()) return;
    requests.reset();
    thread.join();
  }

  Sender<Record> requests;  // the writer stops when the last copy is gone
  Receiver<StoreAck> acks;  // closes when the writer has ended
  Receiver<bool> ended;     // nothing is sent; closes when the writer has ended
  std::thread thread;
};

// Creates the request and acknowledgement queues and starts the writer
// thread, and waits until it has opened, repaired and replayed its store.
// Fails with the writer's message when it cannot open its files (the thread
// has then ended); ends the process with `setup.spawn_failure` when no thread
// can be created.
template <typename Record>
Result<StoreWriterThread<Record>> start_store_writer(StoreWriterSetup<Record> setup) {
  auto [request_sender, request_receiver] = make_channel<Record>();
  auto [ack_sender, ack_receiver] = make_channel<StoreAck>();
  auto [ended_sender, ended_receiver] = make_channel<bool>();
  auto [started_sender, started_receiver] = make_channel<Status>();

  Result<std::thread> thread = spawn_thread(
      setup.thread_name,
      [setup, requests = std::move(request_receiver), acks = std::move(ack_sender),
       ended = std::move(ended_sender), started = std::move(started_sender)]() mutable {
        Result<StoreWriter> writer =
            StoreWriter::open(setup.format, setup.db_path, setup.wal_path, setup.db_open_error);
        if (!writer) {
          started.send(writer.status());
          return;
        }
        writer->replay(acks);
        started.send(Status::ok());
        started.reset();
        while (std::optional<Record> request = requests.recv()) {
          const uint64_t id = setup.id_of(*request);
          acks.send(writer->accepts(id) ? writer->store(id, setup.serialize(*request))
                                        : StoreAck{id, 0, 0, false});
        }
        writer->stop();
        acks.reset();
        ended.reset();
      });
  if (!thread) exit_with_message(setup.spawn_failure);

  std::optional<Status> started = started_receiver.recv();
  if (!started || !started->is_ok()) {
    thread->join();
    return Error{started ? started->message() : std::string("store writer ended")};
  }
  return StoreWriterThread<Record>{std::move(request_sender), std::move(ack_receiver),
                                   std::move(ended_receiver), std::move(*thread)};
}

}  // namespace larkspire
