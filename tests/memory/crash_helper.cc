// A process for crash tests: runs one store's writer on a data directory,
// streams records into it and reports every acknowledgement on standard
// output, until the test kills it.
//
//   memory_crash_helper <memory|habits> <data dir> <first id> <count>
//                       [tear <db|wal> <writes to skip> <bytes>]
//
// Output lines: "STARTED", then "ACK <id> <offset> <size> <0|1>" per
// acknowledgement (replayed ones first), "DONE" when every record was
// answered. With "tear", the chosen file's write after the skipped ones puts
// only its first <bytes> bytes in the file, prints "TORN" and hangs there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fault_injection.h"
#include "memory/habits_writer.h"
#include "memory/writer_actor.h"
#include "store_test_util.h"

using namespace larkspire;

namespace {

// One write(2) per line: lines from two threads never interleave, and each
// reaches the pipe at once, before anything the process does next.
void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(STDOUT_FILENO, text.data(), text.size());
}

template <typename Record>
int run(Result<StoreWriterThread<Record>> started, Record (*make)(uint64_t), uint64_t first,
        uint64_t count) {
  if (!started) {
    say("FAILED " + started.error());
    return 2;
  }
  StoreWriterThread<Record>& writer = *started;
  say("STARTED");
  std::thread reporter([acks = writer.acks] {
    while (std::optional<StoreAck> ack = acks.recv()) {
      say("ACK " + std::to_string(ack->id) + " " + std::to_string(ack->db_offset) + " " +
          std::to_string(ack->db_size) + " " + (ack->ok ? "1" : "0"));
    }
  });
  for (uint64_t id = first; id < first + count; ++id) writer.requests.send(make(id));
  writer.requests.reset();
  writer.thread.join();
  reporter.join();
  say("DONE");
  return 0;
}

MemoryRecord make_record(uint64_t id) {
  return testing::sample_record(id, 1, 384);
}
Habit make_habit(uint64_t id) {
  return testing::sample_habit(id);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 9) {
    std::fprintf(stderr, "usage: %s <memory|habits> <dir> <first id> <count> [tear ...]\n",
                 argv[0]);
    return 64;
  }
  const std::string store = argv[1];
  const std::string dir = argv[2];
  const uint64_t first = std::strtoull(argv[3], nullptr, 10);
  const uint64_t count = std::strtoull(argv[4], nullptr, 10);
  const bool memory = store == "memory";
  const std::string db = dir + (memory ? "/main.db" : "/habits.db");
  const std::string wal = dir + (memory ? "/wal.log" : "/habits_wal.log");
  if (argc == 9) {
    const std::string target = std::string(argv[6]) == "db" ? db : wal;
    testing::tear_write(target.substr(target.rfind('/')), std::strtoull(argv[7], nullptr, 10),
                        std::strtoull(argv[8], nullptr, 10), [] { say("TORN"); });
  }
  if (memory) return run(start_memory_writer(db, wal), &make_record, first, count);
  return run(start_habits_writer(db, wal), &make_habit, first, count);
}
