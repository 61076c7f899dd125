// Fuzz target for the "MEM3" memory record parser.
//
// Checks, besides the sanitizers': an accepted record lies inside the buffer
// from the position asked for, is at least a header long, and its texts
// and keys are valid UTF-8; written again by serialize_record it parses
// back to a record that writes to the same bytes.
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/record_patch.h"
#include "memory/core_v3.h"
#include "memory/record_format.h"
#include "utils/utf8.h"

using larkspire::fuzz::hex_dump;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace L = larkspire::record_layout;
  const larkspire::fuzz::RecordInput input = larkspire::fuzz::patch_record(
      data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1), L::TOTAL_LENGTH,
      L::CRC, larkspire::RECORD_HEADER_SIZE);

  const std::optional<larkspire::ParsedRecord> parsed =
      larkspire::parse_record(input.bytes, input.pos);
  if (!parsed) return 0;
  FUZZ_CHECK(parsed->length >= larkspire::RECORD_HEADER_SIZE);
  FUZZ_CHECK(parsed->length <= input.bytes.size() - input.pos);
  const larkspire::MemoryRecord& record = parsed->record;
  FUZZ_CHECK(larkspire::is_valid_utf8(record.text));
  for (const std::string& key : record.keys) FUZZ_CHECK(larkspire::is_valid_utf8(key));

  const std::string written = larkspire::serialize_record(record);
  FUZZ_CHECK(!written.empty());
  const std::optional<larkspire::ParsedRecord> again = larkspire::parse_record(written, 0);
  FUZZ_CHECK(again.has_value(), "written record does not parse: %s", hex_dump(written).c_str());
  FUZZ_CHECK(again->length == written.size());
  const std::string rewritten = larkspire::serialize_record(again->record);
  FUZZ_CHECK(rewritten == written, "record changed on re-reading:\n%s\n%s",
             hex_dump(written, 400).c_str(), hex_dump(rewritten, 400).c_str());
  return 0;
}
