// Memory writer throughput with its real flushes to stable storage, next to
// the cost of one bare fdatasync measured on the same disk in the same run.
// Each stored record costs three flushes (log, record file, ID index entry),
// so about a third of 1 / fdatasync is what the store can reach.
//
// Usage: memory_writer_bench [directory]   (default: the working directory;
// a tmpfs such as /tmp measures no disk at all).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/bench_report.h"
#include "memory/habits_writer.h"
#include "memory/writer_actor.h"
#include "utils/file_io.h"

using namespace larkspire;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Mean seconds of one fdatasync after appending a record-sized block.
double fdatasync_cost(const std::string& dir, int rounds) {
  Result<File> file = open_file(dir + "/sync_probe", OpenMode::kWrite);
  if (!file) return 0.0;
  const std::string block(2048, 'x');
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)file->write_all_at(uint64_t{block.size()} * static_cast<uint64_t>(i), block);
    (void)file->sync_data();
  }
  return seconds_since(start) / rounds;
}

MemoryRecord bench_record(uint64_t id) {
  MemoryRecord r;
  r.id = id;
  r.agent_id = 1;
  r.tier = 1;
  r.text = "A remembered conversation about caching rules, number " + std::to_string(id);
  r.embedding.assign(384, 0.25f);
  r.keys = {"caching", "rules"};
  return r;
}

Habit bench_habit(uint64_t id) {
  Habit h;
  h.id = id;
  h.agent_id = 1;
  h.name = "Read logs";
  h.trace = "Read logs -> Fixed config -> Restarted service";
  h.steps = "[\"Read logs\", \"Fixed config\", \"Restarted service\"]";
  h.embedding.assign(384, 0.25f);
  h.source_ids = {id};
  h.source_count = 1;
  return h;
}

// Records per second from the first send to the last acknowledgement.
template <typename Record>
double stored_per_second(Result<StoreWriterThread<Record>> started, Record (*make)(uint64_t),
                         int count) {
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 0.0;
  }
  const Clock::time_point start = Clock::now();
  for (int i = 1; i <= count; ++i) started->requests.send(make(static_cast<uint64_t>(i)));
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    std::optional<StoreAck> ack = started->acks.recv();
    if (ack && ack->ok) ++ok;
  }
  const double elapsed = seconds_since(start);
  if (ok != count) std::fprintf(stderr, "only %d of %d stored\n", ok, count);
  return count / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path base = argc > 1 ? argv[1] : ".";
  std::string pattern = (base / "memory-writer-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  const int count = 300;

  const double sync = fdatasync_cost(dir, 200);
  const double memory = stored_per_second(start_memory_writer(dir + "/main.db", dir + "/wal.log"),
                                          &bench_record, count);
  const double habits = stored_per_second(
      start_habits_writer(dir + "/habits.db", dir + "/habits_wal.log"), &bench_habit, count);
  std::filesystem::remove_all(dir);

  std::printf("directory: %s\n", base.c_str());
  std::printf("one fdatasync: %.3f ms  (%.0f per second)\n", sync * 1e3, 1.0 / sync);
  std::printf("memory writer: %.0f records/s  = %.2f ms per record = %.2f fdatasyncs\n", memory,
              1e3 / memory, 1.0 / (memory * sync));
  std::printf("habits writer: %.0f habits/s   = %.2f ms per habit  = %.2f fdatasyncs\n", habits,
              1e3 / habits, 1.0 / (habits * sync));
  // Reference: a third of the bare fdatasync rate, the most three flushes
  // per item allow.
  larkspire::bench::print_row("memory writer: records stored", "items/s", "higher", memory,
                              "fdatasync rate / 3", 1.0 / (3 * sync), "-");
  larkspire::bench::print_row("habits writer: habits stored", "items/s", "higher", habits,
                              "fdatasync rate / 3", 1.0 / (3 * sync), "-");
  return 0;
}
