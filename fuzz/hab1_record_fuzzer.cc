// Fuzz target for the "HAB1" habit record parser.
//
// Checks, besides the sanitizers': an accepted record lies inside the buffer
// from the position asked for, is longer than its fixed part, holds exactly
// 384 embedding values and at most 18 source ids, and its texts are valid
// UTF-8; written again by serialize_habit it parses back to a habit that
// writes to the same bytes.
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/record_patch.h"
#include "memory/habit_format.h"
#include "memory/habits_core.h"
#include "utils/utf8.h"

using larkspire::fuzz::hex_dump;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace L = larkspire::habit_layout;
  const larkspire::fuzz::RecordInput input = larkspire::fuzz::patch_record(
      data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1), L::TOTAL_LENGTH,
      L::CRC, larkspire::HABIT_HEADER_SIZE);

  const std::optional<larkspire::ParsedHabit> parsed =
      larkspire::parse_habit(input.bytes, input.pos);
  if (!parsed) return 0;
  FUZZ_CHECK(parsed->length >= L::FIXED_SIZE);
  FUZZ_CHECK(parsed->length <= input.bytes.size() - input.pos);
  const larkspire::Habit& habit = parsed->habit;
  FUZZ_CHECK(habit.embedding.size() == larkspire::HABIT_EMBEDDING_VALUES);
  FUZZ_CHECK(habit.source_ids.size() <= larkspire::HABIT_MAX_SOURCE_IDS_READ);
  FUZZ_CHECK(larkspire::is_valid_utf8(habit.name) && larkspire::is_valid_utf8(habit.trace) &&
             larkspire::is_valid_utf8(habit.steps));

  const std::string written = larkspire::serialize_habit(habit);
  FUZZ_CHECK(!written.empty(), "a parsed habit cannot be written");
  const std::optional<larkspire::ParsedHabit> again = larkspire::parse_habit(written, 0);
  FUZZ_CHECK(again.has_value(), "written habit does not parse: %s", hex_dump(written).c_str());
  FUZZ_CHECK(again->length == written.size());
  const std::string rewritten = larkspire::serialize_habit(again->habit);
  FUZZ_CHECK(rewritten == written, "habit changed on re-reading:\n%s\n%s",
             hex_dump(written, 400).c_str(), hex_dump(rewritten, 400).c_str());
  return 0;
}
