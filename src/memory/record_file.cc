#include "memory/record_file.h"

#include <algorithm>

#include "memory/record_prefix.h"
#include "utils/coding.h"

namespace larkspire {

AppendResult append_record(File& file, std::string_view bytes) {
  Result<uint64_t> end = file.size();
  if (!end) return {Status::error("size unknown: " + end.error())};
  if (Status written = file.write_all_at(*end, bytes); !written) {
    std::string why = "write failed: " + written.message();
    Status cut = file.truncate(*end);
    if (cut) return {Status::error(std::move(why))};
    why += "; cutting the partial record off failed: " + cut.message();
    return {Status::error(std::move(why)), 0, true};
  }
  return {Status::ok(), *end, false};
}

size_t length_without_torn_tail(std::string_view bytes, const StoreFormat& format) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const std::optional<RecordSpan> span = format.parse(bytes, pos);
    if (!span) break;
    pos += span->length;
  }
  const std::string_view rest = bytes.substr(pos);
  if (rest.empty()) return bytes.size();
  if (std::all_of(rest.begin(), rest.end(), [](char c) { return c == '\0'; })) return pos;

  // The rest must begin like a record of this format: as much of the magic
  // and version as it holds.
  uint8_t expected[record_prefix::VERSION + 1];
  encode_u32(expected + record_prefix::MAGIC, format.magic);
  expected[record_prefix::VERSION] = format.version;
  const std::string_view prefix(reinterpret_cast<const char*>(expected), sizeof expected);
  if (rest.substr(0, prefix.size()) != prefix.substr(0, std::min(rest.size(), prefix.size()))) {
    return bytes.size();
  }
  // The first record of the rest is damaged; its length field may be too,
  // so only a search tells whether it is the last. An intact record after it
  // means that the damage is in the middle, and what follows must stay.
  for (size_t at = rest.find(prefix, 1); at != std::string_view::npos;
       at = rest.find(prefix, at + 1)) {
    if (format.parse(bytes, pos + at)) return bytes.size();
  }
  return pos;
}

Result<std::string> read_record_bytes(const File& file, uint64_t offset, uint64_t size) {
  if (size == 0) return Error{"record location not known"};
  // No record is longer than its 32-bit length field can state.
  if (size > UINT32_MAX) return Error{"record location too long"};
  std::string bytes;
  if (Status read = file.read_exact_at(offset, static_cast<size_t>(size), &bytes); !read) {
    return read;
  }
  return bytes;
}

}  // namespace larkspire
