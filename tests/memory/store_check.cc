// Checks a data directory left by crashes, for tools/crash-campaign.sh:
//
//   memory_store_check <data dir> <memory acks> <habits acks>
//
// Each acks file holds the "ACK <id> <offset> <size> <0|1>" lines that
// memory_crash_helper printed. For both stores: every byte of the record
// file belongs to an intact record equal to what the helper sends for its
// id; no id is stored twice; every positively acknowledged record is
// readable at its location; the log is empty. Prints "OK <memory records>
// <habit records>" and exits 0, or prints every fault and exits 1.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "memory/habits_core.h"
#include "memory/writer_actor.h"
#include "store_test_util.h"

using namespace larkspire;

namespace {

struct Location {
  uint64_t offset = 0;
  uint64_t size = 0;
};

int faults = 0;

void fault(const std::string& text) {
  std::printf("FAULT %s\n", text.c_str());
  ++faults;
}

std::map<uint64_t, Location> read_acks(const std::string& path) {
  std::map<uint64_t, Location> acked;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    uint64_t id = 0;
    Location where;
    int ok = 0;
    if (fields >> word >> id >> where.offset >> where.size >> ok && word == "ACK" && ok == 1) {
      acked[id] = where;
    }
  }
  return acked;
}

size_t check_store(bool memory, const std::string& dir, const std::string& acks_path) {
  const std::string name = memory ? "main.db" : "habits.db";
  const std::string db = dir + "/" + name;
  const std::string wal = dir + (memory ? "/wal.log" : "/habits_wal.log");
  const std::string bytes = std::filesystem::exists(db) ? testing::file_bytes(db) : "";
  std::set<uint64_t> ids;
  size_t pos = 0;
  while (pos < bytes.size()) {
    uint64_t id = 0;
    size_t length = 0;
    bool equal = false;
    if (memory) {
      const std::optional<ParsedRecord> parsed = parse_record(bytes, pos);
      if (!parsed) break;
      id = parsed->record.id;
      length = parsed->length;
      equal = parsed->record == testing::sample_record(id, 1, 384);
    } else {
      const std::optional<ParsedHabit> parsed = parse_habit(bytes, pos);
      if (!parsed) break;
      id = parsed->habit.id;
      length = parsed->length;
      equal = parsed->habit == testing::sample_habit(id);
    }
    if (!equal) fault(name + ": record " + std::to_string(id) + " differs from what was sent");
    if (!ids.insert(id).second) fault(name + ": id " + std::to_string(id) + " stored twice");
    pos += length;
  }
  if (pos != bytes.size()) {
    fault(name + ": " + std::to_string(bytes.size() - pos) + " bytes after the intact records at " +
          std::to_string(pos));
  }

  Result<File> file = open_file(db, OpenMode::kRead);
  for (const auto& [id, where] : read_acks(acks_path)) {
    const std::string what = name + ": acknowledged id " + std::to_string(id);
    if (!ids.contains(id)) fault(what + " lost");
    if (!file) continue;
    const bool readable = memory
                              ? read_memory_record(*file, id, where.offset, where.size).has_value()
                              : read_habit(*file, id, where.offset, where.size).has_value();
    if (!readable) fault(what + " not readable at its location");
  }
  if (std::filesystem::exists(wal) && testing::size_of_file(wal) != 0) {
    fault(name + ": log not emptied by the start");
  }
  return ids.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data dir> <memory acks> <habits acks>\n", argv[0]);
    return 64;
  }
  const size_t records = check_store(true, argv[1], argv[2]);
  const size_t habits = check_store(false, argv[1], argv[3]);
  if (faults != 0) return 1;
  std::printf("OK %zu %zu\n", records, habits);
  return 0;
}
