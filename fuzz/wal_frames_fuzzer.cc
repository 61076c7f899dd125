// Fuzz target for reading a store's write-ahead log and record file as a
// sequence of records (the replay's walk and length_without_torn_tail), for
// both record formats.
//
// Checks, besides the sanitizers':
// - the walk meets records that lie inside the bytes, each at least a
//   header long;
// - the length kept by length_without_torn_tail is at least the walked
//   prefix of intact records and at most the whole;
// - that prefix followed by an intact record (one found in the input, or
//   one made from it) is kept whole; followed by the same record cut short
//   at any length, or by zero bytes, exactly the prefix is kept.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "memory/core_v3.h"
#include "memory/habit_format.h"
#include "memory/habits_core.h"
#include "memory/habits_writer.h"
#include "memory/record_file.h"
#include "memory/writer_actor.h"
#include "utils/utf8.h"

namespace {

using larkspire::StoreFormat;

// A record of the format that is certainly intact.
std::string made_record(bool habits, const std::string& text) {
  if (habits) {
    larkspire::Habit habit;
    habit.id = 7;
    habit.name = larkspire::decode_utf8_lossy(text);
    habit.embedding.assign(larkspire::HABIT_EMBEDDING_VALUES, 0.25f);
    return larkspire::serialize_habit(habit);
  }
  larkspire::MemoryRecord record;
  record.id = 7;
  record.agent_id = 1;
  record.text = larkspire::decode_utf8_lossy(text);
  record.embedding = {1.0f, -2.0f};
  return larkspire::serialize_record(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool habits = provider.ConsumeBool();
  const StoreFormat& format =
      habits ? larkspire::habits_store_format() : larkspire::memory_store_format();
  const uint32_t cut_choice = provider.ConsumeIntegral<uint32_t>();
  const size_t zeros = provider.ConsumeIntegralInRange<size_t>(1, 64);
  const std::string bytes = provider.ConsumeRemainingBytesAsString();

  size_t intact = 0;
  std::string_view first_record;
  while (intact < bytes.size()) {
    const std::optional<larkspire::RecordSpan> span = format.parse(bytes, intact);
    if (!span) break;
    FUZZ_CHECK(span->length >= format.header_size);
    FUZZ_CHECK(span->length <= bytes.size() - intact);
    if (first_record.empty()) first_record = std::string_view(bytes).substr(intact, span->length);
    intact += span->length;
  }
  const size_t kept = larkspire::length_without_torn_tail(bytes, format);
  FUZZ_CHECK(kept >= intact && kept <= bytes.size(), "kept %zu, intact %zu, size %zu", kept, intact,
             bytes.size());

  const std::string prefix = bytes.substr(0, intact);
  const std::string record =
      first_record.empty() ? made_record(habits, bytes) : std::string(first_record);
  FUZZ_CHECK(format.parse(record, 0).has_value());
  FUZZ_CHECK(larkspire::length_without_torn_tail(prefix + record, format) ==
             prefix.size() + record.size());
  const size_t cut = 1 + cut_choice % (record.size() - 1);
  const std::string torn = prefix + record.substr(0, cut);
  FUZZ_CHECK(larkspire::length_without_torn_tail(torn, format) == prefix.size(),
             "record cut at %zu of %zu after %zu intact bytes was kept", cut, record.size(),
             prefix.size());
  FUZZ_CHECK(larkspire::length_without_torn_tail(prefix + std::string(zeros, '\0'), format) ==
             prefix.size());
  return 0;
}
