// Fuzz target for the ID index: loading a main.idx / habits.idx file and
// rebuilding the index from a record file's bytes.
//
// The first input byte chooses the use:
// - loading: the rest is written as the index file. A size that is 0 or not
//   a multiple of 16 loads nothing; otherwise every entry with an id other
//   than 0 is loaded, a later one for an id replacing an earlier one. A new
//   entry inserted afterwards is found, with every loaded one, when the file
//   is loaded again.
// - rebuilding: the rest is a record file of either format. Every entry
//   names a position inside the bytes where a record prefix of that format
//   with that id lies; loading the rewritten file gives the same entries
//   (except id 0, which a loader ignores).
//
// Files live in a directory of their own under /dev/shm (or the temporary
// directory), removed at exit.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "fuzz/fuzz_check.h"
#include "memory/habit_format.h"
#include "memory/id_index.h"
#include "memory/record_format.h"
#include "memory/record_prefix.h"
#include "utils/coding.h"
#include "utils/file_io.h"

namespace {

namespace fs = std::filesystem;
using Positions = std::unordered_map<uint64_t, uint64_t>;

struct Scratch {
  Scratch() {
    std::string pattern =
        (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
        "/larkspire-id-index-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    db = dir + "/main.db";
    idx = dir + "/main.idx";
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string dir, db, idx;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  std::fclose(f);
}

const uint8_t* at(const std::string& s, size_t pos) {
  return reinterpret_cast<const uint8_t*>(s.data()) + pos;
}

larkspire::IdIndex open_index() {
  larkspire::Result<larkspire::IdIndex> index = larkspire::open_id_index(scratch().db);
  FUZZ_CHECK(index.is_ok(), "%s", index.error().c_str());
  return std::move(index.value());
}

void check_loading(FuzzedDataProvider& provider) {
  const uint64_t new_id = provider.ConsumeIntegral<uint64_t>();
  const uint64_t new_position = provider.ConsumeIntegral<uint64_t>();
  const std::string bytes = provider.ConsumeRemainingBytesAsString();
  write_file(scratch().idx, bytes);

  Positions expected;
  if (!bytes.empty() && bytes.size() % larkspire::ID_INDEX_ENTRY_SIZE == 0) {
    for (size_t i = 0; i < bytes.size(); i += larkspire::ID_INDEX_ENTRY_SIZE) {
      const uint64_t id = larkspire::decode_u64(at(bytes, i));
      if (id != 0) expected[id] = larkspire::decode_u64(at(bytes, i + 8));
    }
  }
  larkspire::IdIndex index = open_index();
  FUZZ_CHECK(index.positions == expected, "%zu entries loaded, %zu expected",
             index.positions.size(), expected.size());
  // Only a whole file is extended; a damaged one is rebuilt at start-up.
  if (new_id == 0 || expected.contains(new_id) || bytes.size() != expected.size() * 16) return;
  FUZZ_CHECK(larkspire::id_index_insert(index, new_id, new_position).is_ok());
  FUZZ_CHECK(larkspire::id_index_contains(index, new_id));
  expected[new_id] = new_position;
  index = open_index();
  FUZZ_CHECK(index.positions == expected, "inserted entry not loaded again");
}

void check_rebuilding(FuzzedDataProvider& provider) {
  const uint32_t magic = provider.ConsumeBool() ? larkspire::RECORD_MAGIC : larkspire::HABIT_MAGIC;
  const std::string bytes = provider.ConsumeRemainingBytesAsString();
  write_file(scratch().idx, "");
  larkspire::IdIndex index = open_index();
  larkspire::rebuild_id_index(index, bytes, magic);
  namespace P = larkspire::record_prefix;
  for (const auto& [id, position] : index.positions) {
    FUZZ_CHECK(position <= bytes.size() && bytes.size() - position >= P::SIZE);
    FUZZ_CHECK(larkspire::decode_u32(at(bytes, position + P::MAGIC)) == magic);
    FUZZ_CHECK(larkspire::decode_u64(at(bytes, position + P::ID)) == id);
  }
  Positions written = index.positions;
  written.erase(0);
  FUZZ_CHECK(open_index().positions == written, "rewritten index file loads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider provider(data + 1, size - 1);
  if (data[0] & 1) {
    check_rebuilding(provider);
  } else {
    check_loading(provider);
  }
  return 0;
}
